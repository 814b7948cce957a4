// The JSON records the system reads from files and from the model hub:
// ASR results, correction tables, health records, custom vocabulary files,
// token vocabularies of every dialect, the hub's listing pages and its error
// bodies, speaker records and the capture archive's settings.
#include <string>
#include <vector>

#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/Diarization/ChunkEmbedding.hpp"
#include "Ostrelline/Diarization/Speaker.hpp"
#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Foundation/ASRResult.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/HFTreeLister.hpp"
#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"
#include "VelmoraCore/Capture/CaptureArchiveModels.hpp"
#include "VelmoraCore/Corrections/CorrectionModels.hpp"
#include "VelmoraCore/Health/AmbientHealthModels.hpp"
#include "VelmoraCore/Health/AmbientSuppressionGuide.hpp"
#include "VelmoraCore/Health/AmbientSuppressionIndex.hpp"
#include "bridge/ParakeetEngine.hpp"
#include "fuzz/FuzzTarget.hpp"

namespace {

using namespace velmora;

// The first byte picks one of `count` readers; the rest is the record.
std::pair<unsigned, std::string_view> selector(fuzz::Input input, unsigned count) {
    if (input.empty()) return {0, {}};
    return {input[0] % count, fuzz::text(input.subspan(1))};
}

}  // namespace

VELMORA_FUZZ_TARGET(AsrResult) {
    fuzz::acceptErrors([&] { ostrelline::ASRResult::fromJSON(fuzz::text(input)); });
}

VELMORA_FUZZ_TARGET(CorrectionTable) {
    fuzz::acceptErrors([&] { CorrectionTable::fromJSONText(fuzz::text(input)); });
}

VELMORA_FUZZ_TARGET(HealthRecords) {
    const auto [which, json] = selector(input, 11);
    fuzz::acceptErrors([&, which = which, json = json] {
        switch (which) {
            case 0: AmbientSuppressionRule::fromJSON(json); break;
            case 1: AmbientSuppressionEstimate::fromJSON(json); break;
            case 2: AmbientHealthSettings::fromJSON(json); break;
            case 3: AmbientHealthMetrics::fromJSON(json); break;
            case 4: AmbientProcessSample::fromJSON(json); break;
            case 5: AmbientHealthCause::fromJSON(json); break;
            case 6: AmbientHealthRecommendation::fromJSON(json); break;
            case 7: AmbientHealthSnapshot::fromJSON(json); break;
            case 8: AmbientSuppressionGuide::fromJSON(json); break;
            case 9: AmbientSuppressionIndexEntry::fromJSON(json); break;
            default: AmbientSuppressionStats::fromJSON(json); break;
        }
    });
}

VELMORA_FUZZ_TARGET(CustomVocabulary) {
    const auto [which, content] = selector(input, 5);
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "custom_vocabulary.json", content);
    fuzz::acceptErrors([&, which = which, content = content] {
        switch (which) {
            case 0: ostrelline::CustomVocabularyContext::load(file); break;
            case 1: ostrelline::CustomVocabularyContext::loadFromSimpleFormat(file); break;
            case 2: ostrelline::CustomVocabularyContext::loadVocabularyFile(file); break;
            case 3: ostrelline::CustomVocabularyConfig::fromJSON(content); break;
            default: ostrelline::CustomVocabularyTerm::fromJSON(content); break;
        }
    });
}

// Every reader of a token vocabulary file: the recognisers' tokenizer, the
// TDT models' reader (arrays too), the CTC models' reader and the bridge's.
VELMORA_FUZZ_TARGET(TokenVocabulary) {
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "vocab.json", fuzz::text(input));
    fuzz::acceptErrors([&] { ostrelline::AsrModels::loadVocabulary(file); });
    fuzz::acceptErrors([&] { ostrelline::CtcModels::loadVocabulary(file.parent_path()); });
    fuzz::acceptErrors([&] {
        const ostrelline::Tokenizer tokenizer(file);
        tokenizer.decode({0, 1, 2, 3, -1, 1 << 30});
    });
    fuzz::acceptErrors([&] { bridge::readParakeetVocabulary(file); });
}

// A listing page as the hub answers it; folders the page names are listed
// from an empty page, so each input is one page.
VELMORA_FUZZ_TARGET(HubListing) {
    const std::vector<std::uint8_t> page(input.begin(), input.end());
    int fetches = 0;
    const ostrelline::HFTreeLister::PageFetcher fetch = [&](const std::string& url) {
        platform::http::Response response;
        response.url = url;
        response.statusCode = 200;
        if (fetches++ > 0) return ostrelline::HFTreeLister::Page{{'[', ']'}, response};
        return ostrelline::HFTreeLister::Page{page, response};
    };
    fuzz::acceptErrors([&] {
        ostrelline::HFTreeLister::listTree("models/owner/repo", "", [](const std::string&, bool) { return true; },
                                           fetch);
    });
}

VELMORA_FUZZ_TARGET(HubErrorBody) {
    const std::vector<std::uint8_t> body(input.begin(), input.end());
    ostrelline::HFClient::looksLikeHTML(body);
    fuzz::acceptErrors([&] { ostrelline::HFClient::validateJSONResponse(body, "owner/repo/file.json"); });
}

// A speaker of the database (0), one of its raw embeddings (1), a chunk's
// embedding (2); what decodes encodes again.
VELMORA_FUZZ_TARGET(SpeakerRecord) {
    const auto [which, content] = selector(input, 3);
    fuzz::acceptErrors([&, which = which, content = content] {
        switch (which) {
            case 0: ostrelline::Speaker::fromJSON(ostrelline::Speaker::fromJSON(content).toJSON()); break;
            case 1: ostrelline::RawEmbedding::fromJSON(ostrelline::RawEmbedding::fromJSON(content).toJSON()); break;
            default: ostrelline::ChunkEmbedding::fromJSON(ostrelline::ChunkEmbedding::fromJSON(content).toJSON()); break;
        }
    });
}

VELMORA_FUZZ_TARGET(CaptureSettings) {
    fuzz::acceptErrors([&] {
        const auto settings = CaptureArchiveSettings::fromJSONText(fuzz::text(input));
        fuzz::expect(CaptureArchiveSettings::fromJSONText(settings.toJSONText()) == settings,
                     "the settings to read back");
    });
}
