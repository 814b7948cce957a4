// The polyphone model's character-level BERT vocabulary and input encoding.
#include "Ostrelline/Mandarin/MandarinBertTokenizer.hpp"

#include <algorithm>

#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

std::string MandarinBertTokenizer::LoadError::description() const {
    // text_ holds the file path for emptyVocab and the token for missingSpecialToken.
    if (kind_ == Kind::emptyVocab) return "BERT vocab at " + text_ + " is empty";
    return "BERT vocab is missing required special token '" + text_ + "'";
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    const std::string contents = platform::files::readUTF8Text(vocabURL);
    const std::vector<std::string> lines = platform::text::split(contents, "\n");
    if (lines.empty()) throw LoadError::emptyVocab(vocabURL);
    std::unordered_map<std::string, int32_t> vocab;
    vocab.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        // Done before the line is tested or stored; otherwise "[CLS]" would be kept with a
        // trailing CR and not be found by the constructor.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only an empty last line is skipped. An empty line elsewhere keeps its entry, and ids
        // follow the line index from 0, so later tokens do not shift.
        if (line.empty() && i + 1 == lines.size()) continue;
        // A repeated token ends up with the id of its last line.
        vocab[line] = static_cast<int32_t>(i);
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab) : vocab_(std::move(vocab)) {
    const auto special = [&](const char* token) {
        // Searches the member, because the parameter has already been moved from.
        const auto found = vocab_.find(token);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId_ = special("[CLS]");
    sepId_ = special("[SEP]");
    padId_ = special("[PAD]");
    unkId_ = special("[UNK]");
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             std::size_t maxLength) const {
    // At least 2, so that the unsigned `length - 2` below cannot wrap around.
    const std::size_t length = std::max<std::size_t>(maxLength, 2);
    const std::size_t kept = std::min(chars.size(), length - 2);
    Encoded encoded;
    encoded.inputIds.reserve(length);
    encoded.inputIds.push_back(clsId_);
    encoded.tokenPositionForChar.reserve(kept);
    for (std::size_t k = 0; k < kept; ++k) {
        // Taken before the token is pushed, so the size is the index it will get; the first
        // character gets 1, after "[CLS]".
        encoded.tokenPositionForChar.push_back(encoded.inputIds.size());
        const auto found = vocab_.find(chars[k]);
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    encoded.inputIds.push_back(sepId_);
    // Must run before the padding, while inputIds holds only real tokens. Three characters with
    // maxLength 8 give five ones, then three zeros.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(length, padId_);
    encoded.attentionMask.resize(length, 0);
    encoded.tokenTypeIds.assign(length, 0);
    return encoded;
}

}  // namespace ostrelline
