// Build-time check of the LuxTTS English front end against eSpeak NG's en-us
// reading, word by word: a table of everyday words, the lexicon's most
// frequent words (by the counts of the English tagger's lexicon) and words of a
// word list the lexicon does not hold (the out-of-lexicon rules). Prints the share that agrees in phonemes
// and main stress and fails below the floors.
//
// Usage: luxtts_lexicon_check <lexicon .tsv.zz> <aux .json> <tagger words.yml> <word list> <stamp> [<rows .tsv>]
// With a rows file it also writes every out-of-lexicon word there, one a line: the word, our reading, eSpeak
// NG's and 1 or 0 for agreeing, to sort the misses by class.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "EspeakReading.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"

namespace {

/// Everyday words, read alone: the commonest function words (weak in a clause, stressed alone), those whose
/// vowels the dictionary writes otherwise than eSpeak NG, words with several stressed syllables, a t before a
/// syllabic n, and words the dictionary misreads.
constexpr std::string_view everydayWords[] = {
    "the", "and", "of", "to", "it", "was", "he", "you", "but", "for", "with", "we", "a", "an", "is", "are",
    "were", "at", "as", "from", "or", "they", "their", "them", "she", "her", "him", "his", "us", "our", "your",
    "I", "me", "my", "been", "had", "has", "have", "some", "than", "that", "when", "what", "whose", "if",
    "into", "upon", "any", "though", "am",
    "about", "more", "before", "hundred", "wanted", "monday", "every", "actually", "government", "than", "zero",
    "president", "yesterday", "program", "income", "revenue", "increase", "almost", "earthquake", "advertising",
    "network", "meanwhile", "portfolio", "secretary", "television", "telephone", "airline", "military",
    "process", "always", "anything", "software", "january", "newspaper", "survey", "interview", "hurricane",
    "partnership", "aircraft", "radio", "everyone", "weekend", "broadcasting", "mexico", "necessary", "anyone",
    "everything", "tomorrow", "forecast", "ownership", "someone", "primary", "elsewhere", "temporary",
    "baseball", "hollywood", "leadership", "february", "hospital", "outlook", "guidelines", "highway",
    "relationship", "politics", "sunday", "extraordinary", "membership", "pipeline", "nobody", "football",
    "restaurant", "everybody", "gasoline", "household", "lawsuit", "ratio", "studio", "airport", "northeast",
    "somewhat", "secondary", "tobacco", "widespread", "wholesale", "downturn", "nationwide", "agriculture",
    "broadcast", "deadline", "handful", "holiday", "attitude", "avenue", "testimony", "category", "borrowed",
    "controversy", "outcome", "automobile", "freeway", "therefore", "hardware", "inventory", "ordinary",
    "anyway", "borrow", "downtown", "somebody", "neighborhood", "railroad", "satellite", "grandmother",
    "homework", "somewhere", "everywhere", "rainbow", "snowman", "sunshine", "sunflower", "basketball",
    "volleyball", "dinosaur", "alligator", "dictionary", "library", "vocabulary", "laboratory", "territory",
    "ceremony", "understand", "afternoon", "education", "international", "however", "Japanese", "button",
    "certain", "written", "eaten", "forgotten", "kitten", "Martin", "patent", "certainly", "mittens", "botany",
    "mountain", "butter", "city", "email", "emails", "minute", "use",
};

/// The shares below which the build fails.
constexpr double everydayFloor = 0.99;
constexpr double frequentFloor = 0.97;
constexpr double outOfLexiconFloor = 0.80;
constexpr std::size_t frequentCount = 5000;

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool isPlainWord(const std::string& word) {
    return !word.empty() && std::isalpha(static_cast<unsigned char>(word[0])) &&
           std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isalpha(c) || c == '\''; });
}

std::string lowered(std::string word) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

/// Words of the tagger's lexicon (lines `word: { tag: count, ... }`, the word
/// quoted or not) by their total count, lower-cased, most frequent first.
std::vector<std::string> byFrequency(const std::string& path) {
    std::map<std::string, long> counts;
    for (const std::string& line : lines(path)) {
        const auto brace = line.find(": {");
        if (brace == std::string::npos) continue;
        std::string word = line.substr(0, brace);
        if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
        if (!isPlainWord(word)) continue;
        long total = 0;
        std::istringstream tags(line.substr(brace + 3));
        for (std::string item; std::getline(tags, item, ',');) {
            const auto colon = item.find(':');
            if (colon != std::string::npos) total += std::atol(item.c_str() + colon + 1);
        }
        counts[lowered(word)] += total;
    }
    std::vector<std::pair<long, std::string>> ranked;
    for (auto& [word, count] : counts) ranked.emplace_back(-count, word);
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> words;
    for (auto& [count, word] : ranked) words.push_back(word);
    return words;
}

struct Tally {
    std::size_t agree = 0, total = 0;
    std::vector<std::string> examples;

    void add(const std::string& word, const std::string& ours, const std::string& theirs) {
        ++total;
        if (luxtts::samePhonemesAndMainStress(ours, theirs)) {
            ++agree;
        } else if (examples.size() < 8) {
            examples.push_back(word + " " + ours + " / " + theirs);
        }
    }
    double share() const { return total == 0 ? 0.0 : static_cast<double>(agree) / static_cast<double>(total); }
    bool report(const std::string& what, double floor) const {
        std::cout << "LuxTTS check: " << what << ": " << agree << " of " << total << " agree with eSpeak NG ("
                  << std::fixed << std::setprecision(1) << 100.0 * share() << " %, floor " << 100.0 * floor
                  << " %)";
        for (std::size_t i = 0; i < examples.size() && i < 4; ++i)
            std::cout << (i == 0 ? "; e.g. " : ", ") << examples[i];
        std::cout << "\n";
        return share() >= floor;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: " << argv[0]
                  << " <lexicon .tsv.zz> <aux .json> <tagger words.yml> <word list> <stamp> [<rows .tsv>]\n";
        return 2;
    }
    try {
        const ostrelline::LuxTtsG2p g2p(argv[1], argv[2]);
        const luxtts::Reader reader;
        // Every word is checked as a text of its own, held against eSpeak NG's
        // reading of that text.
        const auto read = [&](const std::string& word) { return luxtts::tokenizerForm(reader.alone(word)).first; };

        Tally everyday;
        for (const std::string_view word : everydayWords)
            everyday.add(std::string(word), g2p.phonemize(word), read(std::string(word)));
        Tally frequent;
        for (const std::string& word : byFrequency(argv[3])) {
            if (frequent.total == frequentCount) break;
            if (g2p.lookup(word) == nullptr) continue;
            frequent.add(word, g2p.phonemize(word), read(word));
        }
        Tally outside;
        std::ofstream rows;
        if (argc == 7) rows.open(argv[6]);
        for (const std::string& word : lines(argv[4])) {
            if (!isPlainWord(word) || g2p.lookup(word) != nullptr) continue;
            const std::string ours = g2p.phonemize(word);
            const std::string theirs = read(word);
            outside.add(word, ours, theirs);
            if (rows.is_open())
                rows << word << '\t' << ours << '\t' << theirs << '\t'
                     << luxtts::samePhonemesAndMainStress(ours, theirs) << '\n';
        }
        const bool everydayHolds = everyday.report("everyday words", everydayFloor);
        const bool frequentHolds = frequent.report("the lexicon's most frequent words", frequentFloor);
        const bool outsideHolds = outside.report("words out of the lexicon", outOfLexiconFloor);
        if (!everydayHolds || !frequentHolds || !outsideHolds) {
            std::cerr << "luxtts_lexicon_check: agreement with eSpeak NG fell below its floor\n";
            return 1;
        }
        std::ofstream(argv[5]) << frequent.agree << " " << frequent.total << " " << outside.agree << " "
                               << outside.total << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "luxtts_lexicon_check: " << error.what() << "\n";
        return 1;
    }
}
