// A vocabulary file tokenized for the CTC model set that the model hub supplies.
#include <gtest/gtest.h>

#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"
#include "platform/foundation/FileContents.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/Vocabulary/CtcTestModels.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;

// Registers a hand-made CTC model folder with a test hub and checks that vocabulary terms come
// back with ids from that folder's tokenizer. SetUp lets the base fixture prepare the hub first,
// then writes the folder, replaces its tokenizer.json and adds its files. The test loads a
// vocabulary file, and the models land under the data directory that dataHome sets.
class CustomVocabularyCtcTokensTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        hubtest::HubTest::SetUp();
        const hubtest::TemporaryDirectory source("ctc-tokens-source");
        ctctest::writeModelFolder(source.path());
        source.write("tokenizer.json",
                     R"({"model": {"type": "BPE", "vocab": {"<unk>": 2, "▁": 1, "a": 0}, "merges": []}})");
        const std::string repository = repo(CtcModelVariant::ctc110m).remotePath();
        // Hub names are paths relative to the source folder with forward slashes, so nested model
        // files keep their place.
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(repository, fs::relative(entry.path(), source.path()).generic_string(),
                        platform::files::readContents(entry.path()));
        }
    }

    // temp belongs to the base fixture, so it exists before this member is initialised.
    hubtest::ScopedEnv dataHome{"XDG_DATA_HOME", (temp.path() / "data").string()};
};

TEST_F(CustomVocabularyCtcTokensTest, TermsGetCtcTokenIds) {
    const auto file = temp.write("vocab.json", R"({"terms": [
        {"text": "aab", "tokenIds": [9, 9], "aliases": ["ab"], "minSimilarity": 0.7},
        {"text": "baa", "ctcTokenIds": [5]}
    ], "minTermLength": 2})");
    const auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary.size(), 3u);
    EXPECT_EQ(models.sourceDirectory, temp.path() / "data" / "Ostrelline" / "Models" / "parakeet-ctc-110m-coreml");
    ASSERT_EQ(vocabulary.terms.size(), 2u);
    // The file's own tokenIds, 9 and 9, do not survive the load.
    EXPECT_EQ(vocabulary.terms[0].tokenIds, std::nullopt);
    // The tokenizer puts ▁ in front and knows no "b": ▁, a, a, unknown gives 1, 0, 0, 2.
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, (std::optional<std::vector<int>>{{1, 0, 0, 2}}));
    EXPECT_EQ(vocabulary.terms[0].aliases, (std::optional<std::vector<std::string>>{{"ab"}}));
    EXPECT_EQ(vocabulary.terms[0].minSimilarity, 0.7f);
    // The id 5 from the file is replaced by freshly encoded ids.
    EXPECT_EQ(vocabulary.terms[1].ctcTokenIds, (std::optional<std::vector<int>>{{1, 2, 0, 0}}));
    EXPECT_EQ(vocabulary.minTermLength, 2);

    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((temp.path() / "missing.txt").string(),
                                                            CtcModelVariant::ctc110m),
                 platform::PlatformError);
}

}  // namespace
}  // namespace ostrelline
