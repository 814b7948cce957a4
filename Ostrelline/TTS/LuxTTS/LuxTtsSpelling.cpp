// Reading words out of the LuxTTS lexicon from their spelling, as eSpeak NG's English letter rules read them.
#include "Ostrelline/TTS/LuxTTS/LuxTtsSpelling.hpp"

#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace ostrelline {

namespace {

constexpr std::string_view primaryMark = "ˈ";
constexpr std::string_view secondaryMark = "ˌ";

bool isVowelLetter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }
bool isVowelOrY(char c) { return isVowelLetter(c) || c == 'y'; }

bool isAnyOf(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), s) != words.end();
}

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> endings) {
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return s.ends_with(e); });
}

/// A sound of a spelled word.
struct Sound {
    /// A consonant; a vowel's checked (short) form, or a letter group's.
    std::string ipa;
    bool vowel = false;
    /// The vowel unstressed.
    std::string reduced;
    /// A single vowel letter's free (long) form; empty for letter groups.
    std::string free;
    /// Its first letter.
    std::size_t letter = 0;
    /// A single vowel letter before a vowel, or before one consonant and a vowel.
    bool open = false;
};

/// Letters read together, longest first: a consonant, a vowel with its form unstressed (the endings -tion,
/// -cial, -ous, -ture count as a syllable; -tience before its silent e), or nothing (gh).
struct LetterGroup {
    std::string_view letters, ipa, reduced;
    bool vowel;
};
constexpr std::array<LetterGroup, 42> letterGroups{{
    {"tienc", "ʃəns", "ʃəns", true}, {"ssion", "ʃən", "ʃən", true}, {"cious", "ʃəs", "ʃəs", true}, {"tious", "ʃəs", "ʃəs", true},
    {"cient", "ʃənt", "ʃənt", true}, {"tient", "ʃənt", "ʃənt", true}, {"tion", "ʃən", "ʃən", true},
    {"sion", "ʒən", "ʒən", true},   {"cian", "ʃən", "ʃən", true},   {"cial", "ʃəl", "ʃəl", true},
    {"tial", "ʃəl", "ʃəl", true},   {"ture", "tʃɚ", "tʃɚ", true},   {"ique", "iːk", "iːk", true},
    {"igh", "aɪ", "aɪ", true},      {"eer", "ɪɹ", "ɪɹ", true},      {"tch", "tʃ", "", false},
    {"ch", "tʃ", "", false},        {"sh", "ʃ", "", false},         {"th", "θ", "", false},
    {"ph", "f", "", false},         {"wh", "w", "", false},         {"ck", "k", "", false},
    {"qu", "kw", "", false},        {"gh", "", "", false},          {"ee", "iː", "iː", true},
    {"ea", "iː", "iː", true},       {"oo", "uː", "uː", true},       {"ou", "aʊ", "ə", true},
    {"oi", "ɔɪ", "ɔɪ", true},       {"oy", "ɔɪ", "ɔɪ", true},       {"ai", "eɪ", "eɪ", true},
    {"ay", "eɪ", "eɪ", true},       {"au", "ɔː", "ɔː", true},       {"aw", "ɔː", "ɔː", true},
    {"oa", "oʊ", "oʊ", true},       {"ew", "uː", "uː", true},       {"eu", "uː", "uː", true},
    {"ey", "eɪ", "i", true},        {"ie", "iː", "i", true},        {"ei", "eɪ", "eɪ", true},
    {"ae", "iː", "iː", true},       {"zh", "ʒ", "", false},
}};

/// Consonants after which a long u is juː (cute, music), not uː (tune); so is one opening a word (uvula).
bool yodBefore(const std::vector<struct Sound>& sounds) {
    if (sounds.empty()) return true;
    static constexpr std::array<std::string_view, 9> labialsAndVelars{"b", "k", "f", "ɡ", "h", "m", "p", "v", "kw"};
    return std::find(labialsAndVelars.begin(), labialsAndVelars.end(), sounds.back().ipa) != labialsAndVelars.end();
}

/// Consonants after which an unstressed u is jʊ too (granulate, cellular, peninsula): all but ɹ and j.
bool yodUnstressed(const std::vector<struct Sound>& sounds) {
    return !sounds.empty() && !sounds.back().vowel && sounds.back().ipa != "ɹ" && sounds.back().ipa != "j";
}

/// Whether the a at `i` opens an -ar and consonants ending the word that keep their vowel unstressed: after a
/// consonant, but -ard after p, k, d, g or w (Svalbard, Lamarck, zanpark; but leopard, standard, niggard).
bool fullArBeforeConsonants(std::string_view w, std::size_t i) {
    if (i < 2 || i + 2 >= w.size() || w[i] != 'a' || w[i + 1] != 'r' || isVowelOrY(w[i - 1])) return false;
    const std::string_view coda = w.substr(i + 2);
    if (std::any_of(coda.begin(), coda.end(), isVowelOrY) || coda[0] == 'r') return false;
    return !(coda == "d" && std::string_view("pkdgw").find(w[i - 1]) != std::string_view::npos);
}

/// Whether the a at `i` opens a final -ar that keeps its vowel unstressed: after a consonant other than t, m, g,
/// l or w (Babar, Pindar, handcar, samovar; but scimitar, Bulgar, ocular).
bool fullFinalAr(std::string_view w, std::size_t i) {
    return i >= 2 && i + 2 == w.size() && w[i] == 'a' && w[i + 1] == 'r' && !isVowelOrY(w[i - 1]) &&
           std::string_view("tmglw").find(w[i - 1]) == std::string_view::npos;
}

/// Whether the checked a at `i` is ɑː after w: before b, d, t, s but st, sh or ff (swaddle, wattle, waspish,
/// swash; but wax, swam, twang, wastrel), after squ before any consonant (squab, squawk), after qu before d, sh or f (quaff;
/// but quack, quat).
bool broadAfterW(std::string_view w, std::size_t i) {
    const std::string_view next = w.substr(i + 1);
    if (next.empty() || isVowelOrY(next[0]) || next[0] == 'w' || next[0] == 'r' || next[0] == 'l') return false;
    if (i >= 3 && w.substr(i - 3, 3) == "squ") return true;
    if (i >= 2 && w.substr(i - 2, 2) == "qu") return next[0] == 'd' || next[0] == 'f' || next.starts_with("sh");
    return i >= 1 && w[i - 1] == 'w' && !(i >= 2 && isVowelLetter(w[i - 2])) &&
           (next[0] == 'b' || next[0] == 'd' || next[0] == 't' || (next[0] == 's' && !next.starts_with("st")) ||
            next.starts_with("ff"));
}

/// Whether the e at `i` is that of a final -men in a word of two syllables or more (batsmen, hymen).
bool fullFinalMen(std::string_view w, std::size_t i) {
    return i >= 2 && i + 2 == w.size() && w.substr(i - 1) == "men";
}

/// The sound of a final -sia, -sian, -tia, -tian or -cia starting at `i` that is said as one syllable: ʒə, ʒən
/// after a vowel or r for s; ʃə, ʃən after a vowel or p for t, after a vowel or l for c.
std::optional<std::string_view> palatalEnding(std::string_view w, std::size_t i, std::size_t end) {
    if (i == 0 || end != w.size()) return std::nullopt;
    const std::string_view rest = w.substr(i);
    const char before = w[i - 1];
    const bool vowelBefore = isVowelOrY(before);
    if ((rest == "sia" || rest == "sian") && (vowelBefore || before == 'r')) return rest == "sia" ? "ʒə" : "ʒən";
    if ((rest == "tia" || rest == "tian") && (vowelBefore || before == 'p')) return rest == "tia" ? "ʃə" : "ʃən";
    if (rest == "cia" && (vowelBefore || before == 'l')) return "ʃə";
    return std::nullopt;
}

/// Whether the t at `i` is ʃ before i and a vowel: before -ia (satiate, propitiatory), a final -io (ratio) and
/// -ien (sentience); not before -ie, -iu or -io and a consonant (cootie, consortium, petiole).
bool palatalTi(std::string_view w, std::size_t i) {
    const std::string_view after = w.substr(i + 1);
    return after.starts_with("ia") || after == "io" || after.starts_with("ien");
}

/// Whether a single s at `i` after a vowel letter is z: before m after a or o (spasmodic, cosmology), before
/// -ic, -ical or a final -al (aphasic, physical, sisal), in a final -osy (cosy), before a final -er after a
/// single a, i or o (taser), in a final -isor (visor), and in posit but -posity (positional, expository;
/// pomposity).
bool voicedS(std::string_view w, std::size_t i) {
    if (i == 0 || i + 1 >= w.size() || !isVowelLetter(w[i - 1]) || w[i + 1] == 's') return false;
    const char before = w[i - 1];
    const std::string_view after = w.substr(i + 1);
    const bool singleVowel = i >= 2 && !isVowelOrY(w[i - 2]);
    if (after[0] == 'm') return before == 'a' || before == 'o';
    return isAnyOf(after, {"ic", "ics", "ical", "ically", "al"}) || (before == 'o' && after == "y") ||
           (singleVowel && after == "er" && (before == 'a' || before == 'i' || before == 'o')) ||
           (before == 'i' && after == "or") ||
           (before == 'o' && i >= 2 && w[i - 2] == 'p' && after.starts_with("it") && after != "ity" &&
            after != "ities");
}

/// The sounds of a stem of lower-case letters by the rules of American spelling.
std::vector<Sound> spelledSounds(std::string_view w) {
    std::vector<Sound> sounds;
    const std::size_t n = w.size();
    const auto at = [&](std::size_t i) { return i < n ? w[i] : '\0'; };
    const auto consonant = [&](std::string ipa, std::size_t letter) {
        sounds.push_back({std::move(ipa), false, {}, {}, letter, false});
    };
    const auto vowel = [&](std::string ipa, std::string reduced, std::size_t letter) {
        sounds.push_back({std::move(ipa), true, std::move(reduced), {}, letter, false});
    };
    // A silent final e after a consonant, in a word with another vowel before it; -le after a consonant is a
    // syllable əl (candle).
    const bool earlierVowel = n >= 3 && std::any_of(w.begin(), w.end() - 2, [](char c) { return isVowelOrY(c); });
    const bool finalLe = earlierVowel && w.ends_with("le") && !isVowelOrY(w[n - 3]);
    const bool silentE = !finalLe && earlierVowel && w[n - 1] == 'e' && !isVowelOrY(w[n - 2]);
    // -sm after a vowel is a syllable zəm (Brahmanism).
    const bool finalSm = n >= 4 && w.ends_with("sm") && isVowelOrY(w[n - 3]);
    const std::size_t end = finalLe ? n - 2 : silentE ? n - 1 : finalSm ? n - 2 : n;
    // Whether a single vowel letter ending before `j` is in an open syllable.
    const auto openAfter = [&](std::size_t j) {
        if (j >= end) return !silentE && !finalSm;  // s and m close the syllable before -sm (zosm)
        if (isVowelLetter(w[j])) return true;
        std::size_t k = j;
        const std::string_view rest = w.substr(j, end - j);
        if (rest.starts_with("th") || rest.starts_with("ch") || rest.starts_with("sh") || rest.starts_with("ph")) {
            // A digraph closes the syllable of a vowel letter (zather, freshet, lichee), not that of y (hyphen,
            // Scythia).
            if (j == 0 || w[j - 1] != 'y') return false;
            k += 2;
        } else if (w[j] == 'x' || (w[j] == 'r' && !(j > 0 && w[j - 1] == 'y')) || at(j + 1) == w[j] ||
                   rest.starts_with("ck")) {
            // One r closes the syllable of a vowel letter, not that of y (Pyrex, Tyrell).
            return false;
        } else {
            ++k;
        }
        if (k >= end) return finalLe && k == j + 1;
        // Before a stop and l or r, y is open too (cyclic, hybrid).
        const bool yCluster = j > 0 && w[j - 1] == 'y' && (w[k] == 'l' || w[k] == 'r') && k == j + 1 &&
                              std::string_view("bcdgkpt").find(w[j]) != std::string_view::npos && k + 1 < end &&
                              isVowelOrY(w[k + 1]);
        return yCluster || isVowelOrY(w[k]);
    };
    for (std::size_t i = 0; i < end;) {
        const char c = w[i];
        const std::string_view rest = w.substr(i, end - i);
        const auto starts = [&](std::string_view s) { return rest.starts_with(s); };
        // Pairs opening a word with a silent letter (knave, wrist, gnome, pneuma, psalm, ghoul, mnemonic,
        // ptomaine, czar).
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> silentOpenings{{
            {"kn", "n"}, {"wr", "ɹ"}, {"gn", "n"}, {"pn", "n"}, {"ps", "s"}, {"gh", "ɡ"}, {"mn", "n"}, {"pt", "t"},
            {"cz", "z"}}};
        if (const auto opening = i == 0 ? std::find_if(silentOpenings.begin(), silentOpenings.end(),
                                                       [&](const auto& pair) { return starts(pair.first); })
                                        : silentOpenings.end();
            opening != silentOpenings.end()) {
            consonant(std::string(opening->second), i);
            i += 2;
            continue;
        }
        // sch opening a word is sk before e, i, o or y (schema, scholar), ʃ elsewhere (schlock, schuss); after a
        // vowel or t it is ʃ (paschal, kitschy).
        if (starts("sch") && (i == 0 || isVowelLetter(w[i - 1]) || w[i - 1] == 't')) {
            const bool sk = i == 0 && std::string_view("eioy").find(at(3)) != std::string_view::npos;
            if (i > 0 && w[i - 1] == 't') sounds.pop_back();
            consonant(sk ? "sk" : i > 0 && w[i - 1] == 't' ? "tʃ" : "ʃ", i);
            i += 3;
            continue;
        }
        // eu opening a word is juː (Euclidean); gu before e, i or y is ɡ (Guinean, guise; but linguist), -gue
        // at the end too (brogue).
        if (i == 0 && starts("eu")) {
            vowel("juː", "juː", i);
            i += 2;
            continue;
        }
        if (starts("gu") && (at(i + 2) == 'e' || at(i + 2) == 'i' || at(i + 2) == 'y') && !(i > 0 && w[i - 1] == 'n') &&
            (i + 3 < n || w.ends_with("gue"))) {
            consonant("ɡ", i);
            i += i + 3 == n ? 3 : 2;
            continue;
        }
        // kh opening or closing a word is k (Khartoum, ankh; but Okhotsk); ch opening chor and a vowel, or
        // chord, is k (chorister, choroid, chorder; but chore, chores, chortle, chorley).
        const bool finalE = n > 4 && w[4] == 'e' && (n == 5 || (n == 6 && w[5] == 's'));
        const bool greekChor = i == 0 && starts("chor") && (starts("chord") || (n > 4 && isVowelOrY(w[4]) && !finalE));
        if ((starts("kh") && (i == 0 || i + 2 == n)) || greekChor) {
            consonant("k", i);
            i += 2;
            continue;
        }
        if (starts("ow")) {
            vowel(i + 2 == end ? "oʊ" : "aʊ", "oʊ", i);
            i += 2;
            continue;
        }
        // A vowel, r and the final silent e: care, here, fire, more, cure.
        if (silentE && i + 2 == end && isVowelLetter(c) && at(i + 1) == 'r') {
            static constexpr std::array<std::string_view, 5> beforeR{"ɛɹ", "ɪɹ", "aɪɚ", "oːɹ", "ʊɹ"};
            const std::size_t k = std::string_view("aeiou").find(c);
            std::string ipa(beforeR[k]);
            if (c == 'u' && yodBefore(sounds)) ipa = "j" + ipa;
            vowel(ipa, c == 'i' ? "aɪɚ" : "ɚ", i);
            i += 2;
            continue;
        }
        // -que at the end is k (plandesque); -oa and -oan are two vowels (hydrozoa, hydrozoan).
        if (starts("que") && i + 3 == n) {
            consonant("k", i);
            i = n;
            continue;
        }
        // A final -sia or -sian after a vowel or r is ʒə, ʒən (Tunisia, Cartesian, Persian; but Hortensia); -tia
        // and -tian after a vowel or p, and -cia after a vowel or l, are ʃə, ʃən (Croatia, Tahitian,
        // Egyptian, Galicia; but Mercia).
        if (const auto palatal = palatalEnding(w, i, end)) {
            vowel(std::string(*palatal), std::string(*palatal), i);
            i = end;
            continue;
        }
        // -ean, -eus and -eum are two vowels too (Boolean, Theseus, lyceum).
        const bool oaApart = (starts("oa") && (i + 2 == end || (i + 3 == end && w[i + 2] == 'n'))) ||
                             (i > 0 && i + 3 == end &&
                              ((starts("ea") && w[i + 2] == 'n') || (starts("eu") && (w[i + 2] == 's' || w[i + 2] == 'm'))));
        // a, o or u before h and a consonant is long, the h silent (Brahma, Mahdi, Zohmar, Zuhla).
        if ((c == 'a' || c == 'o' || c == 'u') && at(i + 1) == 'h' && i + 2 < end && !isVowelOrY(w[i + 2]) &&
            !(i > 0 && isVowelOrY(w[i - 1]))) {
            const std::string_view longVowel = c == 'a' ? "ɑː" : c == 'o' ? "oʊ" : "uː";
            vowel(std::string(longVowel), std::string(longVowel), i);
            i += 2;
            continue;
        }
        // eau is oʊ, the x of a final -eaux silent (Cocteau, Bordeaux, Rousseau).
        if (starts("eau")) {
            vowel("oʊ", "oʊ", i);
            i += rest == "eaux" ? 4 : 3;
            continue;
        }
        // aw before a vowel is a and w (Tokugawa, Irrawaddy, Kathiawar; but awe).
        const bool awApart = (starts("aw") && isVowelLetter(at(i + 2)) && !(at(i + 2) == 'e' && i + 3 == n) &&
                              !isAnyOf(w.substr(i + 2), {"ing", "ed"})) ||
                             w.substr(i) == "aic";  // and -aic is two vowels (Aramaic, Judaic)
        const auto group = oaApart || awApart ? letterGroups.end()
                                   : std::find_if(letterGroups.begin(), letterGroups.end(),
                                                  [&](const LetterGroup& g) { return starts(g.letters); });
        if (group != letterGroups.end()) {
            const bool sionAfterN = group->letters == "sion" && i > 0 && (w[i - 1] == 'n' || w[i - 1] == 'l');
            if (group->vowel) {
                std::string ipa(sionAfterN ? "ʃən" : group->ipa);
                std::string reduced(sionAfterN ? "ʃən" : group->reduced);
                if ((group->letters == "ey" || group->letters == "ie") && i + 2 == end) ipa = "i";
                // -ai and -au ending a word are aɪ and aʊ (Kasai, Songhai, Chisinau, Belau).
                if (group->letters == "ai" && i + 2 == n) ipa = reduced = "aɪ";
                if (group->letters == "au" && i + 2 == n) ipa = reduced = "aʊ";
                // -ous at the end is always reduced.
                if (group->letters == "ou" && i + 3 == n && w[i + 2] == 's') ipa = "ə";
                // ou before a vowel is uː (bouillabaisse, Louisiana). Before r and a consonant it is oːɹ after
                // an opening c, f, m, p or y (court, fourth, mourn, pours, yours) and ɜː otherwise (journal,
                // adjourn, tourniquet; hour, sour and dour keep aʊ).
                if (group->letters == "ou" && isVowelOrY(at(i + 2))) ipa = reduced = "uː";
                // ew and eu are juː opening a word and after the consonants of a long u's yod, eu after d or z
                // too (ewer, mewl, feud, deuce, zeugma; but dew).
                if ((group->letters == "ew" || group->letters == "eu") &&
                    (yodBefore(sounds) ||
                     (group->letters == "eu" && (sounds.back().ipa == "d" || sounds.back().ipa == "z"))))
                    ipa = reduced = "juː";
                // oo before k is ʊ (bookie, rookery), before d after h, w, g or st (godhood, woodcut, goodie,
                // zanstood) and before t but th after f or s (footsie, soot; but sooth).
                if (group->letters == "oo") {
                    const char before = i > 0 ? w[i - 1] : '\0';
                    const bool hood = at(i + 2) == 'd' && (before == 'h' || before == 'w' || before == 'g' ||
                                                           (i >= 2 && w.substr(i - 2, 2) == "st"));
                    const bool foot = at(i + 2) == 't' && at(i + 3) != 'h' && (before == 'f' || before == 's');
                    if (at(i + 2) == 'k' || hood || foot) ipa = reduced = "ʊ";
                }
                if (group->letters == "ou" && at(i + 2) == 'r' && i + 3 < end && !isVowelOrY(w[i + 3]) &&
                    w[i + 3] != 'r' && !(i == 1 && (w[0] == 'h' || w[0] == 's' || w[0] == 'd'))) {
                    const bool opening = i == 1 && std::string_view("cfmpy").find(w[0]) != std::string_view::npos;
                    vowel(opening ? "oːɹ" : "ɜː", "ɚ", i);
                    i += 3;
                    continue;
                }
                vowel(std::move(ipa), std::move(reduced), i);
            } else if (group->letters == "gh" && i >= 1 && i + 2 < n && w[i + 2] != 't' &&
                       ((isVowelLetter(w[i - 1]) && !(i >= 2 && isVowelOrY(w[i - 2]))) || w[i - 1] == 'r')) {
                consonant("ɡ", i);  // gh after one vowel letter or r, before another letter but t (Meghan, Kirghiz)
            } else if (!group->ipa.empty()) {
                // ch before r or n, or opening a word before l, is the Greek k (chromatic, technocracy,
                // chlorinate).
                // So is a final ch after a single o, or after ar in a word of two syllables or more (Moloch,
                // Petrarch; but smooch, parch).
                const bool finalK = group->letters == "ch" && i + 2 == n && i >= 2 &&
                                    ((w[i - 1] == 'o' && w[i - 2] != 'o') ||
                                     (w.substr(i - 2, 2) == "ar" &&
                                      std::any_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(i - 2), isVowelOrY)));
                // So is an opening ch before ol, or or and a vowel (cholera, chorister; but chore), the ch of
                // an opening arch- before eo, et, ip, it or iv (archeologist, archipelago; but archer), and that
                // of -archic (monarchic).
                const std::string_view after = w.substr(i + 2);
                const bool greekOpening =
                    (i == 0 && (after.starts_with("ol") ||
                                (after.starts_with("or") && i + 4 < end && isVowelOrY(at(i + 4))))) ||
                    (i == 2 && w.starts_with("arch") && isAnyOf(after.substr(0, 2), {"eo", "et", "ip", "it", "iv"})) ||
                    (i >= 2 && w.substr(i - 2, 2) == "ar" && after.starts_with("ic"));
                const bool greekCh = group->letters == "ch" && (at(i + 2) == 'r' || at(i + 2) == 'n' ||
                                                                (i == 0 && at(i + 2) == 'l') || finalK || greekOpening);
                // th is ð before the silent e (writhe, teethe) and before a final -er or -ery after a vowel or r
                // (dither, birther, slithery; but panther).
                const bool voicedTh =
                    group->letters == "th" &&
                    ((silentE && i + 2 == end) ||
                     (i > 0 && (isVowelLetter(w[i - 1]) || w[i - 1] == 'r') && isAnyOf(w.substr(i + 2), {"er", "ery"})));
                // The qu of a final French -quette is k (croquette).
                const bool frenchQu = group->letters == "qu" && w.substr(i) == "quette";
                consonant(greekCh || frenchQu ? "k" : voicedTh ? "ð" : std::string(group->ipa), i);
            }
            i += group->letters.size();
            continue;
        }
        // A vowel and r with no vowel after: the r-coloured vowels.
        if (isVowelLetter(c) && at(i + 1) == 'r' && !isVowelOrY(at(i + 2)) && at(i + 2) != 'r') {
            // or is oːɹ (gorge, hornet, sword, reorder, port), but ɔːɹ opening a word, after m, before t but
            // after p, before a last m or n, after c or f but before a last b, d, g, p or s and in fc, and in
            // lord and chord (orbit, mortal, short, born, form, cork, corbel, forge; but cord, force).
            const char before = i > 0 ? w[i - 1] : '\0';
            const char after = at(i + 2);
            const auto among = [](char letter, std::string_view set) {
                return letter != '\0' && set.find(letter) != std::string_view::npos;
            };
            std::size_t codaEnd = i + 2;
            while (codaEnd < end && !isVowelOrY(w[codaEnd])) ++codaEnd;
            const bool last = codaEnd >= end;
            const bool openO = i == 0 || before == 'm' || (before != 'p' && after == 't') ||
                               (last && codaEnd == i + 3 && among(after, "mn")) ||
                               (among(before, "cf") && !(last && among(after, "bdgps")) && !(before == 'f' && after == 'c')) ||
                               (after == 'd' && (before == 'l' || (i >= 2 && w.substr(i - 2, 2) == "ch")));
            const bool closeO = !openO;
            // A final -berg keeps its vowel unstressed (Strindberg, Jarlsberg).
            const bool berg = c == 'e' && i >= 2 && w.substr(i - 1) == "berg";
            const std::string_view reduced = fullFinalAr(w, i) || fullArBeforeConsonants(w, i) ? "ɑːɹ"
                                              : berg                                             ? "ɜː"
                                                                                                 : "ɚ";
            vowel(c == 'a' ? "ɑːɹ" : c == 'o' ? (closeO ? "oːɹ" : "ɔːɹ") : "ɜː", std::string(reduced), i);
            i += 2;
            continue;
        }
        // y is a consonant opening a word or between vowel letters (yak, kayak), a vowel after a consonant even
        // before another vowel (dryad, cyanic).
        if (isVowelOrY(c) && !(c == 'y' && (i == 0 || (isVowelLetter(at(i + 1)) && isVowelOrY(w[i - 1]))))) {
            // Long before one consonant and the silent e (bite); y at the end is i.
            const bool magic = silentE && ((i + 2 == end && !isVowelOrY(at(i + 1))) ||
                                           (i + 3 == end && w.substr(i + 1, 2) == "th"));  // and before -the (writhe)
            // A vowel before the syllable -sm is not the word's last (sophism, cataclysm).
            const bool last = i + 1 == end && !finalSm;
            Sound s;
            s.vowel = true;
            s.letter = i;
            s.open = openAfter(i + 1);
            switch (c) {
                case 'a':
                    s = {broadAfterW(w, i) ? "ɑː" : "æ", true, i == 0 ? "ɐ" : "ə", "eɪ", i, s.open};
                    break;
                case 'e': {
                    // Unstressed e is ə before n, l or m (diffident, Bunsen), ɪ otherwise; that of a final -men
                    // keeps its vowel (batsmen, stamen).
                    const char after = at(i + 1);
                    const bool schwa = after == 'n' || after == 'l' || after == 'm';
                    s = {"ɛ", true, last ? "i" : fullFinalMen(w, i) ? "ɛ" : schwa ? "ə" : "ɪ", "iː", i, s.open};
                    break;
                }
                case 'i': s = {"ɪ", true, last ? "i" : "ɪ", "aɪ", i, s.open}; break;
                case 'o': {
                    // Checked o is ɔ before ss, ff, ft, nk, rr, an ng said ŋ and in -osity (boss, coffee, loft,
                    // gong, Zorro, porosity; but bongo), ɑː elsewhere.
                    const std::string_view next = w.substr(i + 1);
                    const bool velarNasal = next.starts_with("ng") && !(next.size() > 2 && isVowelOrY(next[2]));
                    const bool cloth = isAnyOf(next.substr(0, 2), {"ss", "ff", "ft", "nk", "rr"}) || velarNasal ||
                                       next == "sity" || next == "sities";
                    s = {last ? "oʊ" : cloth ? "ɔ" : "ɑː", true, last ? "oʊ" : "ə", "oʊ", i, s.open};
                    // Before one r and a vowel, o is oː (Horus, chlorinate, sanatorium); before lt or ld oʊ (dolt,
                    // oldie).
                    if (next.size() > 1 && next[0] == 'r' && isVowelOrY(next[1])) s.ipa = s.free = "oː";
                    if (next.starts_with("lt") || next.starts_with("ld")) s.ipa = "oʊ";
                    break;
                }
                case 'u':
                    // Unstressed in an open syllable u keeps its length, or is jʊ after the main stress (see
                    // the reading below).
                    s = {last ? "uː" : "ʌ", true, last ? "uː" : s.open ? (yodBefore(sounds) || yodUnstressed(sounds) ? "jʊ" : "ʊ") : "ə",
                         yodBefore(sounds) ? "juː" : "uː", i, s.open};
                    // Stressed before one r and a vowel it is ʊɹ, jʊɹ where a long u takes the yod and after z
                    // (curio, urinal, zurin; durable).
                    if (at(i + 1) == 'r' && isVowelOrY(at(i + 2)))
                        s.ipa = s.free = yodBefore(sounds) || sounds.back().ipa == "z" ? "jʊɹ" : "ʊɹ";
                    break;
                default: {
                    const bool ify = last && w.ends_with("ify") && i + 1 == n;
                    s = {last ? (sounds.size() <= 2 || ify ? "aɪ" : "i") : "ɪ", true, last ? "i" : "ɪ",
                         last ? "" : "aɪ", i, s.open};
                    break;
                }
            }
            if (magic) {
                s.ipa = s.free;
                s.free.clear();
                // Unstressed -age is ɪdʒ (adage).
                if (c == 'a' && at(i + 1) == 'g') s.reduced = "ɪ";
            }
            // Unstressed before r and a vowel: ɚ (macerate, enumerate).
            if (c != 'i' && c != 'y' && i > 0 && at(i + 1) == 'r' && i + 2 < end && isVowelOrY(w[i + 2]))
                s.reduced = "ɚ";
            // i before a final gn or gm is aɪ, stressed or not (cosign, paradigm); o before a final mb is oʊ, uː
            // after t or w (catacomb, entomb).
            if (c == 'i' && i + 3 == n && w[i + 1] == 'g' && (w[i + 2] == 'n' || w[i + 2] == 'm'))
                s.ipa = s.reduced = "aɪ";
            if (c == 'o' && i + 3 == n && w.ends_with("mb"))
                s.ipa = s.reduced = i > 0 && (w[i - 1] == 't' || w[i - 1] == 'w') ? "uː" : "oʊ";
            sounds.push_back(std::move(s));
            ++i;
            continue;
        }
        // Silent letters closing a word: the b of -mb, the n of -mn, the g of -gn and -gm (entomb, limn, deign,
        // phlegm); the t of -sten and -stle (glisten, pestle).
        if ((c == 'b' && i + 1 == n && i > 0 && w[i - 1] == 'm') || (c == 'n' && i + 1 == n && i > 0 && w[i - 1] == 'm') ||
            (c == 'g' && i + 2 == n && i > 0 && isVowelOrY(w[i - 1]) && (w[i + 1] == 'n' || w[i + 1] == 'm')) ||
            (c == 't' && i > 0 && w[i - 1] == 's' && (w.substr(i + 1) == "en" || w.substr(i + 1) == "le"))) {
            ++i;
            continue;
        }
        // Consonants; a doubled one is said once (cc before e, i or y twice: accident).
        const bool softC = c == 'c' && (at(i + 1) == 'e' || at(i + 1) == 'i' || at(i + 1) == 'y');
        if (i > 0 && w[i - 1] == c && !softC) {
            ++i;
            continue;
        }
        if (c == 'd' && (at(i + 1) == 'j' || (at(i + 1) == 'g' && (at(i + 2) == 'e' || at(i + 2) == 'i' ||
                                                                   at(i + 2) == 'y')))) {
            ++i;  // dge and dj are dʒ (judge, Abidjan)
            continue;
        }
        if (c == 'c' && softC && i > 0 && w[i - 1] == 's') {
            ++i;  // sc before e, i, y is s (science)
            continue;
        }
        const char next = at(i + 1);
        // A c before aes is soft too (caesura, caesium; but caecum).
        const bool soft = next == 'e' || next == 'i' || next == 'y' ||
                          (c == 'c' && next == 'a' && at(i + 2) == 'e' && at(i + 3) == 's');
        if (c == 'n' && next == 'g') {
            // ng: ŋ at the end or before a consonant, ŋɡ before a vowel, l or r (finger, jangle), ndʒ before
            // e, i or y at the end of the word (range, dingy).
            const char after = i + 2 < end ? w[i + 2] : (finalLe ? 'l' : silentE ? 'e' : '\0');
            if (after == 'e' || after == 'i' || after == 'y') {
                // -nger and -ngest are ŋɡ (zonger, youngest).
                const bool comparative = after == 'e' && i + 2 < end && (at(i + 3) == 'r' || w.substr(i + 3) == "st");
                consonant(comparative ? "ŋɡ" : "ndʒ", i);
            } else if (isVowelLetter(after) || after == 'l' || after == 'r') {
                consonant("ŋɡ", i);
            } else {
                consonant("ŋ", i);
            }
            i += 2;
            continue;
        }
        switch (c) {
            case 'c': consonant(soft ? "s" : "k", i); break;
            // An opening g is hard before ec, et, id, il, im, it, iz, eld and eez (gecko, gild, gimlet, geezer).
            case 'g': {
                const bool hard = i == 0 && (isAnyOf(w.substr(0, 3), {"gec", "get", "gid", "gil", "gim", "git", "giz"}) ||
                                             w.starts_with("geld") || w.starts_with("geez"));
                consonant(soft && i + 1 < n && !hard ? "dʒ" : "ɡ", i);
                break;
            }
            case 'j': consonant("dʒ", i); break;
            case 't': consonant(i > 0 && (isVowelLetter(w[i - 1]) || w[i - 1] == 'n') && palatalTi(w, i) ? "ʃ" : "t", i); break;
            case 'q': consonant("k", i); break;
            case 'r': consonant("ɹ", i); break;
            // x opening a word is z; after an opening e before a vowel, or h and a vowel, whose h is silent, ɡz
            // where the e is unstressed (exult, exhume; see the reading).
            case 'x': {
                const bool voiced = i == 1 && w[0] == 'e' && (isVowelOrY(next) || (next == 'h' && isVowelOrY(at(i + 2))));
                consonant(i == 0 ? "z" : voiced ? "ɡz" : "ks", i);
                if (voiced && next == 'h') ++i;
                break;
            }
            case 'y': consonant("j", i); break;
            // s before the silent e after a single i, e, o or y, or after ai or au, is z (apprise, Balinese,
            // discompose, paralyse, braise, clause; but papoose, Oise); so is one voicedS() finds; z after t
            // is s (blintz, klutzy).
            case 's':
                consonant((silentE && i + 2 == n && i > 1 &&
                           ((std::string_view("eioy").find(w[i - 1]) != std::string_view::npos && !isVowelOrY(w[i - 2])) ||
                            isAnyOf(w.substr(i - 2, 2), {"ai", "au"}))) ||
                                  voicedS(w, i)
                              ? "z"
                              : "s",
                          i);
                break;
            case 'z': consonant(i > 0 && w[i - 1] == 't' ? "s" : "z", i); break;
            // h is silent after an opening r or d, after rr, and closing a word after a vowel (rhombus, dhoti,
            // pyorrhea, hookah).
            case 'h':
                if (!((i == 1 && (w[0] == 'r' || w[0] == 'd')) || (i >= 2 && w.substr(i - 2, 2) == "rr") ||
                      (i + 1 == n && i > 0 && isVowelLetter(w[i - 1]))))
                    consonant("h", i);
                break;
            default: consonant(std::string(1, c), i); break;
        }
        ++i;
    }
    if (finalLe) {
        sounds.push_back({"əl", true, "əl", {}, n - 2, false});
    }
    if (finalSm) {
        consonant("z", n - 2);
        sounds.push_back({"əm", true, "əm", {}, n - 1, false});
    }
    return sounds;
}

/// How a stressed vowel is said.
/// `continental`: a vowel in an open syllable as in Italian or Latin words (ɑː, iː, oʊ, uː), checked otherwise.
enum class Quality { asSpelled, checked, free, freeUnlessI, checkedUnlessU, continental };

/// An ending that places the main stress: on the vowel at `offset` in the ending, or (offset -1) on the
/// vowel before it, or (offset -3) two vowels before the ending's own, which keeps a secondary stress.
struct StressEnding {
    std::string_view ending;
    int offset;
    Quality quality;
};
constexpr int beforeEnding = -1;
constexpr int antepenult = -3;
constexpr auto stressEndings = std::to_array<StressEnding>({
    {"ational", 0, Quality::free},        {"itional", 0, Quality::checked},
    {"utional", 0, Quality::free},        {"ssional", beforeEnding, Quality::checked},
    {"tional", beforeEnding, Quality::freeUnlessI}, {"sional", beforeEnding, Quality::freeUnlessI},
    {"escence", 0, Quality::checked},     {"escent", 0, Quality::checked},
    {"ation", 0, Quality::free},          {"ition", 0, Quality::checked},
    {"ution", 0, Quality::free},          {"ssion", beforeEnding, Quality::checked},
    {"tion", beforeEnding, Quality::freeUnlessI}, {"sion", beforeEnding, Quality::freeUnlessI},
    {"cian", beforeEnding, Quality::freeUnlessI}, {"cial", beforeEnding, Quality::freeUnlessI},
    {"tial", beforeEnding, Quality::freeUnlessI}, {"cious", beforeEnding, Quality::freeUnlessI},
    {"tious", beforeEnding, Quality::freeUnlessI}, {"cient", beforeEnding, Quality::freeUnlessI},
    {"aic", 0, Quality::free},                    {"ically", beforeEnding, Quality::checked},   {"ical", beforeEnding, Quality::checked},
    {"ic", beforeEnding, Quality::checked},       {"ity", beforeEnding, Quality::checkedUnlessU},
    {"itis", 0, Quality::free},           {"osis", 0, Quality::free},
    {"ologist", 0, Quality::checked},     {"ology", 0, Quality::checked},
    {"ographer", 0, Quality::checked},    {"ography", 0, Quality::checked},
    {"ometer", 0, Quality::checked},      {"ometry", 0, Quality::checked},
    {"onomy", 0, Quality::checked},       {"opathy", 0, Quality::checked},
    {"ocracy", 0, Quality::checked},      {"ectomy", 0, Quality::checked},
    {"otomy", 0, Quality::checked},       {"oscopy", 0, Quality::checked},
    {"ion", beforeEnding, Quality::asSpelled}, {"ian", beforeEnding, Quality::freeUnlessI},  {"ial", beforeEnding, Quality::freeUnlessI},
    {"ious", beforeEnding, Quality::freeUnlessI}, {"eous", beforeEnding, Quality::freeUnlessI},
    {"ium", beforeEnding, Quality::freeUnlessI},  {"ia", beforeEnding, Quality::freeUnlessI},
    {"ius", beforeEnding, Quality::freeUnlessI},  {"eus", beforeEnding, Quality::freeUnlessI},
    {"sian", beforeEnding, Quality::freeUnlessI}, {"sia", beforeEnding, Quality::freeUnlessI},
    {"tian", beforeEnding, Quality::freeUnlessI}, {"tia", beforeEnding, Quality::freeUnlessI},
    {"cia", beforeEnding, Quality::freeUnlessI},        {"inous", beforeEnding, Quality::asSpelled},
    {"ible", beforeEnding, Quality::asSpelled},   {"iac", beforeEnding, Quality::freeUnlessI},
    {"zoan", 1, Quality::free},           {"zoa", 1, Quality::free},
    {"esque", 0, Quality::checked},       {"ette", 0, Quality::checked},
    {"eer", 0, Quality::asSpelled},
    {"ese", 0, Quality::asSpelled},       {"ique", 0, Quality::asSpelled},
    {"oon", 0, Quality::asSpelled},       {"ify", beforeEnding, Quality::asSpelled},
    {"atory", antepenult, Quality::asSpelled},    {"itory", beforeEnding, Quality::asSpelled},
    {"ate", antepenult, Quality::asSpelled},
    {"ator", antepenult, Quality::asSpelled},
    {"ize", antepenult, Quality::asSpelled},      {"yze", antepenult, Quality::asSpelled},
    {"sky", beforeEnding, Quality::checked},
});

/// Whether consonant letters can open an English syllable: one of them, or a cluster that starts English words
/// (bl, st, thr; not db or ll).
bool isOnset(std::string_view consonants) {
    static constexpr std::array<std::string_view, 44> onsets{
        "bl", "br", "ch", "cl", "cr", "dr", "dw", "fl", "fr", "gl", "gn", "gr", "kl", "kn", "kr", "kw",
        "ph", "pl", "pr", "ps", "qu", "sc", "sh", "sk", "sl", "sm", "sn", "sp", "st", "sw", "th", "tr",
        "tw", "wh", "wr", "chr", "sch", "scr", "shr", "spl", "spr", "str", "squ", "thr"};
    return consonants.size() <= 1 || std::find(onsets.begin(), onsets.end(), consonants) != onsets.end();
}

/// Whether the letters after a prefix of `size` letters open a syllable of their own: the consonants up to the
/// next vowel are an onset, and the prefix's last letter and the next make no digraph (bedeck, destroy; not
/// bedbug, bellhop, dishpan, ashcan).
bool opensAfterPrefix(std::string_view w, std::size_t size) {
    // A consonant doubled across the join is one (adduce, aggrieve).
    const std::size_t start = size + 1 < w.size() && w[size] == w[size + 1] ? size + 1 : size;
    std::size_t k = start;
    while (k < w.size() && !isVowelOrY(w[k])) ++k;
    const bool digraph = w[size] == 'h' && std::string_view("cpstw").find(w[size - 1]) != std::string_view::npos;
    return !digraph && isOnset(w.substr(start, k - start));
}

/// Prefixes that stay unstressed before the stressed syllable (abscond, conceal, emend), some only in a word
/// of three syllables or more (admin, produce, but adjacent, prohibit).
struct Prefix {
    std::string_view letters;
    bool inTwoSyllables;
};
constexpr auto unstressedPrefixes = std::to_array<Prefix>({
    {"trans", true}, {"com", true}, {"con", true}, {"dis", true}, {"mis", true}, {"per", false}, {"pre", false},
    {"pro", false},  {"sub", false}, {"sus", true}, {"ab", true},   {"ac", true},   {"ad", false},  {"af", true},
    {"al", false},   {"ap", true},  {"as", true},  {"at", true},   {"be", true},   {"de", true},   {"em", true},
    {"en", true},    {"ex", true},  {"im", true},  {"in", true},   {"ob", true},   {"re", true},   {"un", true},
    {"il", true},    {"e", false},  {"a", false},
});

/// Greek and Latin combining forms at a word's start, with their secondary stress.
constexpr auto combiningForms = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"hydro", "hˌaɪdɹə"},    {"thyro", "θˌaɪɹə"},   {"micro", "mˌaɪkɹoʊ"}, {"macro", "mˌækɹə"},
    {"tele", "tˌɛlɪ"},       {"poly", "pˌɑːli"},    {"hyper", "hˌaɪpɚ"},   {"hypo", "hˌaɪpoʊ"},
    {"electro", "ɪlˌɛktɹoʊ"}, {"photo", "fˌoʊɾoʊ"}, {"psycho", "sˌaɪkoʊ"}, {"neuro", "nˌʊɹə"},
    {"bio", "bˌaɪə"},        {"geo", "dʒˌiːə"},     {"mono", "mˌɑːnoʊ"},   {"neo", "nˌiːoʊ"},
    {"pyro", "pˌaɪɹoʊ"},     {"proto", "pɹˌoʊɾoʊ"}, {"multi", "mˌʌltɪ"},   {"retro", "ɹˌɛtɹoʊ"},
    {"meta", "mˌɛɾə"},       {"nano", "nˌænoʊ"},    {"over", "ˌoʊvɚ"},     {"under", "ˌʌndɚ"},
    {"auto", "ˌɔːɾoʊ"},      {"radio", "ɹˌeɪdɪoʊ"}, {"ultra", "ˌʊltɹɐ"},
});

/// The main and secondary stresses of a stem's vowels, and how each stressed vowel is said.
struct StressPlan {
    std::vector<int> level;  // 0 none, 1 secondary, 2 primary, per vowel
    std::vector<Quality> quality;
};

/// Whether the vowel letter at `letter` is followed by two consonant letters (not a stop and l or r) and then a
/// vowel: a closed syllable.
bool closedSyllable(std::string_view w, std::size_t letter) {
    std::size_t k = letter + 1;
    while (k < w.size() && !isVowelOrY(w[k])) ++k;
    if (k >= w.size()) return false;
    const std::string_view cluster = w.substr(letter + 1, k - letter - 1);
    if (cluster.size() < 2) return false;
    if (cluster.size() == 2 && (cluster[1] == 'l' || cluster[1] == 'r' || cluster[1] == 'h') &&
        std::string_view("bcdfgkpts").find(cluster[0]) != std::string_view::npos)
        return false;
    return cluster != "ck" && cluster != "qu";
}

/// A word of three syllables or more ending in a consonant and a, i or o (cassava, Mazzini, Limpopo) stresses the
/// syllable before its last, said as in Italian or Latin; a light one there in u, i or e, or o before a final o,
/// before l, r, c, k or m gives the stress to the syllable before it (spatula, gigolo, basilica, chimera; but
/// Tortola, Victrola).
std::optional<std::pair<std::size_t, Quality>> vowelEndingPenult(std::string_view w, const std::vector<Sound>& sounds,
                                                                 const std::vector<std::size_t>& vowels) {
    const std::size_t n = w.size();
    if (vowels.size() < 3 || n < 4 || std::string_view("aio").find(w.back()) == std::string_view::npos ||
        isVowelOrY(w[n - 2]) || sounds[vowels.back()].letter + 1 != n)
        return std::nullopt;
    const std::size_t penult = vowels.size() - 2;
    const Sound& s = sounds[vowels[penult]];
    const char penultLetter = w[s.letter];
    const bool lightLetter = std::string_view("uie").find(penultLetter) != std::string_view::npos ||
                             (penultLetter == 'o' && w.back() == 'o');
    const bool light = s.free.size() > 0 && s.letter + 3 == n && lightLetter &&
                       std::string_view("lrckm").find(w[n - 2]) != std::string_view::npos;
    if (light) return std::pair{penult - 1, Quality::asSpelled};
    return std::pair{penult, s.free.empty() ? Quality::asSpelled : Quality::continental};
}

/// Whether a vowel is one made long by the final e after one consonant (-ive, -age and -ice aside, whose vowel
/// is short: massive, village, justice).
bool lengthenedByFinalE(std::string_view w, const Sound& s) {
    const std::size_t n = w.size();
    return n >= 4 && s.letter + 3 == n && w[n - 1] == 'e' && s.free.empty() && isVowelOrY(w[n - 3]) &&
           !isVowelOrY(w[n - 2]) && w[n - 2] != 'r' && !endsWithAny(w, {"ive", "age", "ice"});
}

/// Whether the last vowel, at `i`, keeps its quality unstressed: followed by two or more consonants and nothing
/// else, other than -nt and -nce, or by one consonant as below.
bool closedByCluster(std::string_view w, const std::vector<Sound>& sounds, std::size_t i) {
    std::size_t consonants = 0;
    for (std::size_t k = i + 1; k < sounds.size(); ++k) {
        if (sounds[k].vowel) return false;
        consonants += sounds[k].ipa == "ks" ? 2 : 1;
    }
    if (consonants >= 2) return !endsWithAny(w, {"nt", "nce", "nse"});
    if (consonants == 0) return false;
    // One consonant (a silent e after a doubled one aside), the vowel after a consonant: an a keeps its vowel but
    // before l, n or s (wombat, Bentham, calabash, pilaf; but sandal, canvas), an o but after a vowel or before
    // n, m or p but after a consonant and r or l (gambol, kibosh, gavotte, macron, gumdrop, Kharkov; but viol,
    // tenon, bishop), a u but before m or s (getup, hubbub; but minus), an e as below; -ock after a doubled
    // consonant is reduced (hassock).
    const std::size_t at = sounds[i].letter;
    const char letter = w[at];
    std::string_view coda = w.substr(at + 1);
    if (coda.size() >= 3 && coda.back() == 'e') coda.remove_suffix(1);
    if (coda.empty() || coda.find_first_of("aeiouy") != std::string_view::npos || at < 2) return false;
    switch (letter) {
        case 'a': return !isAnyOf(coda, {"l", "ll", "n", "s"});
        case 'o': {
            const bool afterCluster = (w[at - 1] == 'r' || w[at - 1] == 'l') && !isVowelOrY(w[at - 2]) &&
                                      w[at - 2] != w[at - 1] && !(at >= 3 && w[at - 3] == w[at - 2]);
            const bool afterDoubled = w[at - 1] == w[at - 2] && !isVowelOrY(w[at - 1]);
            return !sounds[i - 1].vowel && (afterCluster || !isAnyOf(coda, {"n", "m", "p"})) &&
                   !(coda == "ck" && afterDoubled);
        }
        case 'u': return !isAnyOf(coda, {"m", "s"});
        // An e before a stop other than t or d, f, v or ch (Bishkek, Olmec, Kislev, Zandech; but zandet, Bessel).
        case 'e': return isAnyOf(coda, {"k", "c", "ck", "p", "b", "g", "f", "ch", "v"});
        default: return false;
    }
}

/// The e of a first syllable that is be-, de-, re- or pre- before one consonant, one and l, r or w, or s and
/// another, unstressed: ᵻ, ɪ for pre- and de- before v (belantic, declaim, refract, besmirch, prevantic, devolve).
std::optional<std::string_view> reducedPrefixE(std::string_view w, const Sound& s) {
    if (s.letter == 0 || w[s.letter] != 'e' || s.free.empty() || s.letter + 2 >= w.size()) return std::nullopt;
    const std::string_view onset = w.substr(0, s.letter);
    const char next = w[s.letter + 1];
    const char after = w[s.letter + 2];
    if (isVowelOrY(next) || next == 'r' || next == 'x') return std::nullopt;
    const bool open = isVowelOrY(after) || after == 'l' || after == 'r' || after == 'w' || next == 's';
    if (!open) return std::nullopt;
    if (onset == "pr") return isVowelOrY(after) ? std::optional<std::string_view>("ɪ") : std::nullopt;
    if (onset == "d" && next == 'v') return "ɪ";
    if (isAnyOf(onset, {"b", "d", "r"})) return "ᵻ";
    return std::nullopt;
}

/// Whether the o at `letter` is that of con-, com- or coll- opening the word, of pro- before two consonants, or of
/// a com or con just before the main stress, which are reduced there though closed (collation, prosthetic,
/// excommunicate, decontaminate).
bool reducedClosedO(std::string_view w, std::size_t letter, bool justBeforeMain) {
    if (letter == 0 || w[letter] != 'o' || letter + 2 >= w.size()) return false;
    const std::string_view from = w.substr(letter - 1);
    if (letter == 1 && (from.starts_with("con") || from.starts_with("com") || from.starts_with("coll"))) return true;
    if (letter == 2 && w.starts_with("pro")) return justBeforeMain && !isVowelOrY(w[3]) && !isVowelOrY(w[4]);
    return justBeforeMain && (from.starts_with("con") || from.starts_with("com")) && !isVowelOrY(w[letter + 2]);
}

StressPlan planStress(std::string_view w, const std::vector<Sound>& sounds, bool name) {
    std::vector<std::size_t> vowels;
    for (std::size_t i = 0; i < sounds.size(); ++i)
        if (sounds[i].vowel) vowels.push_back(i);
    StressPlan plan{std::vector<int>(vowels.size(), 0), std::vector<Quality>(vowels.size(), Quality::asSpelled)};
    if (vowels.empty()) return plan;
    const auto vowelFrom = [&](std::size_t letter) -> std::optional<std::size_t> {
        // The vowel whose letters start at or after `letter`'s group: the first one not before it.
        for (std::size_t v = 0; v < vowels.size(); ++v)
            if (sounds[vowels[v]].letter >= letter) return v;
        return std::nullopt;
    };
    std::optional<std::size_t> main;
    std::optional<std::size_t> kept;
    for (const StressEnding& rule : stressEndings) {
        if (!w.ends_with(rule.ending) || w.size() < rule.ending.size() + 1) continue;
        const std::size_t start = w.size() - rule.ending.size();
        const auto own = vowelFrom(start);
        if (!own) continue;
        std::optional<std::size_t> v;
        if (rule.offset == beforeEnding) {
            if (*own > 0) v = *own - 1;
        } else if (rule.offset == antepenult) {
            if (*own >= 2) v = *own - 2;
            else if (*own == 1) v = 0;
            if (v && !rule.ending.ends_with("ory")) {
                kept = *own;
                plan.quality[*own] = Quality::free;  // -ator keeps its long a
            }
        } else {
            v = vowelFrom(start + static_cast<std::size_t>(rule.offset));
        }
        if (!v) continue;
        main = v;
        plan.quality[*v] = rule.quality;
        if (rule.ending == "ify" || rule.ending == "iac") kept = vowels.size() - 1;  // -ify keeps fˌaɪ, -iac ˌæk
        if (rule.ending.ends_with("ory")) kept = *own + 1;  // -atory and -itory keep tˌoːɹi
        break;
    }
    if (!main) {
        // A word of three syllables or more ending in a, i or o as such words stress, an unstressed prefix before
        // a stressed syllable, else the first syllable.
        main = 0;
        const auto penult = vowelEndingPenult(w, sounds, vowels);
        if (penult) {
            main = penult->first;
            plan.quality[*main] = penult->second;
            // In four syllables or more before a final a, a u or o there closed by two consonants takes a
            // secondary stress, the main one going to the first syllable (Annapurna, Brahmagupta, Saragossa;
            // but Alamogordo).
            const Sound& closed = sounds[vowels[*main]];
            if (vowels.size() >= 4 && *main + 2 == vowels.size() && w.back() == 'a' &&
                (w[closed.letter] == 'u' || w[closed.letter] == 'o') && closedSyllable(w, closed.letter)) {
                kept = *main;
                plan.quality[*main] = Quality::asSpelled;
                main = 0;
            }
        }
        // In three syllables a prefix keeps the stress before a light syllable in a short vowel (imminence,
        // demerit, dentifrice); a u there, or an a or o before -nce, is long and takes it (impudence,
        // complacence).
        const Sound& second = sounds[vowels[vowels.size() >= 2 ? 1 : 0]];
        const char secondLetter = w[second.letter];
        const bool lightSecond = vowels.size() == 3 && !penult && !second.free.empty() &&
                                 !closedSyllable(w, second.letter) && secondLetter != 'u' &&
                                 (secondLetter == 'i' || secondLetter == 'e' || secondLetter == 'y' ||
                                  !w.ends_with("nce"));
        // A name takes no English prefix but one in a before a second vowel other than i (Bergson, Deccan,
        // Congreve, Abidjan; but Asoka, Avernus).
        if (vowels.size() >= 2 && *main == 0 && !lightSecond && !kept) {
            for (const auto& [prefix, inTwoSyllables] : unstressedPrefixes) {
                if (name && (prefix[0] != 'a' || secondLetter == 'i')) continue;
                // a before a doubled consonant is unstressed before a long or closed syllable (adduce, anneal,
                // addend; Akkad and addle keep it stressed).
                const bool doubled = prefix == "a" && w.size() > 3 && w[1] == w[2] &&
                                     (vowels.size() >= 3 || (second.free.empty() && second.ipa != "əl" &&
                                                             second.ipa != "i") ||
                                      (second.letter + 3 == w.size() && !isVowelOrY(w[second.letter + 1]) &&
                                       !isVowelOrY(w[second.letter + 2])));
                if (w.starts_with(prefix) && w.size() > prefix.size() + 2 && !isVowelOrY(w[prefix.size()]) &&
                    opensAfterPrefix(w, prefix.size()) &&
                    second.letter >= prefix.size() && (inTwoSyllables || doubled || vowels.size() >= 3) &&
                    (prefix.size() > 1 || isVowelOrY(w[2]) || doubled || (w[2] == 'h' && isOnset(w.substr(1, 2)))) &&
                    !(prefix == "e" && w[1] == 'x')) {
                    main = 1;
                    break;
                }
            }
        }
        // In two syllables an opening a or e before one consonant is unstressed before a heavy last syllable: a
        // vowel made long by the final e, a vowel pair, or a vowel closed by two consonants (abase, elope, abeam,
        // avow, abaft; but anus, agate, acing).
        if (vowels.size() == 2 && *main == 0 && (w[0] == 'a' || w[0] == 'e') && w.size() >= 4 &&
            !isVowelOrY(w[1]) && second.letter == 2 && !w.ends_with("ing")) {
            const std::size_t n = w.size();
            const bool pair = isVowelOrY(w[3]) || w[3] == 'w';
            const bool cluster = n == 5 && !isVowelOrY(w[3]) && !isVowelOrY(w[4]);
            if (lengthenedByFinalE(w, second) || pair || cluster) main = 1;
        }
    }
    plan.level[*main] = 2;
    if (kept && *kept != *main) plan.level[*kept] = 1;
    // A secondary stress on the first syllable two or more before the main one (on the second when the first is
    // a lone vowel letter or the prefix be-, de-, re-, pre-, con- or com-, which stays unstressed, three or more
    // before it).
    if (*main >= 2) {
        const bool prefix = reducedPrefixE(w, sounds[vowels[0]]).has_value() ||
                            (w.starts_with("co") && reducedClosedO(w, 1, false));
        const bool lone = sounds[vowels[0]].letter == 0 && !sounds[vowels[0]].free.empty() &&
                          !(vowels[0] + 1 < sounds.size() && !sounds[vowels[0] + 1].vowel &&
                            vowels[0] + 2 < sounds.size() && !sounds[vowels[0] + 2].vowel);
        const std::size_t first = (lone || prefix) && *main >= 3 ? 1 : 0;
        if (plan.level[first] == 0) plan.level[first] = 1;
    }
    // A vowel made long by the final e two syllables or more after the main stress keeps a secondary one
    // (millipede, camisole, troglodyte).
    if (const std::size_t last = vowels.size() - 1;
        lengthenedByFinalE(w, sounds[vowels[last]]) && last >= *main + 2 && plan.level[last] == 0)
        plan.level[last] = 1;
    // So does the i of -ist, -ism and -ive (hypnotist hˈɪpnətˌɪst, Brahmanism, ablative).
    if (const std::size_t i = vowels.size() - (w.ends_with("sm") ? 2 : 1);
        endsWithAny(w, {"ist", "ism", "ive"}) && i >= *main + 2 && plan.level[i] == 0 && plan.level[i - 1] == 0)
        plan.level[i] = 1;
    // And a final -ar or -men that keeps its vowel (Malabar ˌɑːɹ, Krasnodar, Irishmen ˌɛn).
    if (const std::size_t last = vowels.size() - 1;
        (fullFinalAr(w, sounds[vowels[last]].letter) || fullFinalMen(w, sounds[vowels[last]].letter)) &&
        last >= *main + 2 && plan.level[last] == 0 && plan.level[last - 1] == 0)
        plan.level[last] = 1;
    // So does a last vowel pair two syllables or more after it (Kickapoo ˌuː, Massasoit ˌɔɪ, zandalay; but
    // Plymouth).
    if (const std::size_t last = vowels.size() - 1; last >= *main + 2 && plan.level[last] == 0 &&
                                                      plan.level[last - 1] == 0 && !w.ends_with("mouth")) {
        const Sound& s = sounds[vowels[last]];
        const bool pair = s.letter + 1 < w.size() && (isVowelOrY(w[s.letter + 1]) || w[s.letter + 1] == 'w');
        if (pair && isAnyOf(s.ipa, {"iː", "uː", "juː", "ɔɪ", "eɪ", "ɔː", "oʊ", "aʊ", "aɪ"})) plan.level[last] = 1;
    }
    // A last syllable two after the main stress that keeps its vowel takes a secondary stress (aquanaut,
    // calabash), so does an i closed by one consonant but m, s or c (terrapin, aquavit; but -ism, -is, -ic).
    if (const std::size_t last = vowels.size() - 1; last == *main + 2 && plan.level[last] == 0 &&
                                                      plan.level[last - 1] == 0 && !sounds[vowels[last]].free.empty()) {
        const std::size_t letter = sounds[vowels[last]].letter;
        const bool closedI = w[letter] == 'i' && letter + 2 == w.size() &&
                             std::string_view("bcdfgklmnpstvxz").find(w.back()) != std::string_view::npos &&
                             !isAnyOf(w.substr(letter + 1), {"m", "s", "c"});
        if (closedI || closedByCluster(w, sounds, vowels[last])) plan.level[last] = 1;
    }
    return plan;
}

/// A vowel letter in an open stressed syllable of an Italian or Latin word.
std::string continentalVowel(char letter, const std::string& free) {
    switch (letter) {
        case 'a': return "ɑː";
        case 'e':
        case 'i': return "iː";
        case 'o': return "oʊ";
        case 'u': return "uː";
        default: return free;
    }
}

/// Whether the letters after an a make it the vowel of -al, -an or -able before another suffix (localize,
/// urbanize, cannibalistic, navigability).
bool ofSuffix(std::string_view after) {
    if (after.starts_with("bilit")) return true;
    if (after.empty() || (after[0] != 'l' && after[0] != 'n')) return false;
    const std::string_view rest = after.substr(1);
    return rest.starts_with("iz") || rest.starts_with("is") || rest.starts_with("ist");
}

/// Whether an i opening a word is aɪ: before a vowel, or before one consonant other than m, n, t, w, r or x and
/// a vowel (Ionian, Ikola, Izola, Ibadan; but Imara, Itapa).
bool longOpeningI(std::string_view w) {
    if (w.size() < 3 || w[0] != 'i') return false;
    if (isVowelLetter(w[1])) return true;
    return std::string_view("mntwrxy").find(w[1]) == std::string_view::npos && isVowelLetter(w[2]) && w[2] != 'i';
}

/// Whether a stressed vowel letter in an open syllable is long, by the vowel letter after its consonant and
/// the vowels after it: before another vowel always (viol, chaos); u always (lunar, cumulus); a before e but
/// a final -et, y, -ing or -ise two syllables from the end (label, navy, acing; but davit, gamin, Babar,
/// Canopus); e never (Hemet, Keder, zeben; meter and Peter are the lexicon's); i before e but -er and a vowel or
/// a final -el or -et
/// (fiber, Nicene; but iterate, snivel, privet), or before y two syllables from the end (briny; but licit,
/// Minoan); o two syllables from the end, before e, the a of -al or -an and a suffix, or i and a
/// vowel (total, Romeo, localize, defoliate), short further from the end (Bovary, copulate, bodice).
bool longInOpenSyllable(std::string_view w, std::size_t letter, std::size_t after) {
    std::size_t k = letter + 1;
    while (k < w.size() && !isVowelOrY(w[k])) ++k;
    if (k == letter + 1) return true;
    const char next = k < w.size() ? w[k] : '\0';
    const bool nearEnd = after < 2;
    // a and o before a t said ʃ are long, as before -tion (satiate, negotiate); e and i stay short (propitiate).
    if (k == letter + 2 && w[letter + 1] == 't' && palatalTi(w, letter + 1)) return w[letter] == 'a' || w[letter] == 'o' || w[letter] == 'u';
    switch (w[letter]) {
        case 'u': return true;
        case 'a': return nearEnd && ((next == 'e' && w.substr(k) != "et") || next == 'y' ||
                                    isAnyOf(w.substr(k), {"ing", "ise", "ize"}));
        case 'e': return false;
        case 'i': {
            if (letter == 0 && k == 2 && longOpeningI(w)) return true;
            // Not before -er and a vowel (iterate, livery), nor before a final -el or -et (snivel, privet).
            const bool erAndVowel = k + 2 < w.size() && w[k + 1] == 'r' && isVowelOrY(w[k + 2]);
            return (next == 'e' && !erAndVowel && !isAnyOf(w.substr(k), {"el", "et"})) || (nearEnd && next == 'y');
        }
        default: {
            // Near the end an o is short before i or y and a consonant (not that of a final e), and a final -et,
            // -an, -um, -or or -ad (bodice, modish, polyp, gonad; but total, lotus, bromide, Romeo; -ice is short).
            const std::string_view rest = w.substr(k);
            const bool beforeConsonant = k + 1 < w.size() && !isVowelOrY(w[k + 1]);
            const bool finalE = rest.size() == 3 && rest.back() == 'e' && rest != "ice";
            const bool shortNearEnd = w[letter] == 'o' && (((next == 'i' || next == 'y') && beforeConsonant && !finalE) ||
                                                           isAnyOf(rest, {"et", "an", "um", "or", "ad"}));
            return (nearEnd && !shortNearEnd) || (next == 'e' && !shortNearEnd) ||
                   (next == 'a' && ofSuffix(w.substr(k + 1))) ||
                   (next == 'i' && k + 1 < w.size() && isVowelLetter(w[k + 1]));
        }
    }
}

/// An unstressed vowel opening a word, where it is not reduced: e is ɛ before x or two consonants (expend,
/// enthrone, embalm), ᵻ before l or v and a vowel (elastic, evacuate), ɪ before another consonant or a doubled
/// one (emancipate, erect, efface); o is oʊ before one consonant and a vowel (Obama, Osiris); u is ʌ before
/// two consonants or n (umbilicus, unaided), juː before another one (usurp, ubiquity).
std::optional<std::string_view> initialVowel(std::string_view w) {
    const bool cluster = !isVowelOrY(w[1]) && !isVowelOrY(w[2]);
    switch (w[0]) {
        case 'e':
            if (w[1] == 'x' || (cluster && w[1] != w[2] && w[2] != 'h' && w[2] != 'r' && w.substr(1, 2) != "qu"))
                return "ɛ";
            return w[1] == 'l' || w[1] == 'v' ? "ᵻ" : "ɪ";
        case 'o':
            if (!isVowelOrY(w[1]) && w[1] != 'r' && w[1] != 'x' && isVowelOrY(w[2])) return "oʊ";
            return std::nullopt;
        case 'u':
            if (isVowelOrY(w[1])) return std::nullopt;
            return cluster || w[1] == 'n' ? "ʌ" : "juː";
        case 'i': return longOpeningI(w) ? std::optional<std::string_view>("aɪ") : std::nullopt;
        default: return std::nullopt;
    }
}

/// The first vowel of a word, unstressed before the main stress, where it keeps its quality: a vowel and r; an
/// opening a
/// before l, m or n and a consonant other than h or f is æ (Alcmena, Amparo, anthologize; but Alfonzo, Alhena,
/// anneal), before l, m, n, r, v or z and i too (Alisha, avidity; but Aleppo, anoint, abide);
/// after a consonant an a before one consonant other than r and a vowel is æ (Galatia, Masada; but
/// tarantula), an e there ɛ (Kelisha, Telunia) but before m or after b, d or r (mementoes, debase).
std::optional<std::string_view> pretonicFirstVowel(std::string_view w, const Sound& s) {
    const std::size_t at = s.letter;
    // A vowel and r keep their colour (garbanzo, Hermione, Orbosa, perdition).
    if (s.free.empty() && isAnyOf(s.ipa, {"ɑːɹ", "ɜː", "ɔːɹ", "oːɹ"}) && at + 2 < w.size() && w[at + 1] == 'r')
        return s.ipa;
    if (s.free.empty() || at + 2 >= w.size()) return std::nullopt;
    const char letter = w[at];
    const char next = w[at + 1];
    if (at == 0) {
        if (letter != 'a' || w[2] == next) return std::nullopt;
        const bool nasalOrL = next == 'l' || next == 'm' || next == 'n';
        const bool cluster = nasalOrL && !isVowelOrY(w[2]) && w[2] != 'h' && w[2] != 'f';
        const bool beforeI = w[2] == 'i' && std::string_view("lmnrvz").find(next) != std::string_view::npos;
        return cluster || beforeI ? std::optional<std::string_view>("æ") : std::nullopt;
    }
    if (isVowelOrY(next) || !isVowelLetter(w[at + 2]) || next == 'x' || next == 'w' || next == 'r')
        return std::nullopt;
    if (letter == 'a') return "æ";
    const bool weakE = next == 'm' || std::string_view("bdr").find(w[at - 1]) != std::string_view::npos;
    return letter == 'e' && !weakE ? std::optional<std::string_view>("ɛ") : std::nullopt;
}

/// A stressed a, e or u before one r and a vowel: before the i or e and vowel of -ia, -ian, -ious, -ium (Rotarian,
/// Sumerian, Silurian) ɛ, ɪ and ʊɹ (jʊɹ after a consonant that takes a yod before u); an a stressed as in
/// Italian before a final -ra ɑːɹ (Tamara, Angara; but Genaro). The r itself follows.
std::optional<std::string> stressedBeforeR(std::string_view w, std::size_t at, Quality quality,
                                           std::string_view before) {
    if (at + 2 >= w.size() || w[at + 1] != 'r' || !isVowelLetter(w[at + 2])) return std::nullopt;
    const char letter = w[at];
    if (quality == Quality::continental) {
        const bool finalA = letter == 'a' && at + 3 == w.size() && w.back() == 'a';
        return finalA ? std::optional<std::string>("ɑːɹ") : std::nullopt;
    }
    if ((quality != Quality::free && quality != Quality::freeUnlessI) || (w[at + 2] != 'i' && w[at + 2] != 'e') ||
        at + 3 >= w.size() || !isVowelLetter(w[at + 3]))
        return std::nullopt;
    switch (letter) {
        case 'a': return "ɛ";
        case 'e': return "ɪ";
        case 'u': {
            const bool yod = isAnyOf(before, {"b", "k", "f", "ɡ", "h", "m", "p", "v", "kw", "tʃ"});
            return yod ? "jʊɹ" : "ʊɹ";
        }
        default: return std::nullopt;
    }
}

/// An a just after the main stress, before an unstressed last syllable closed by a consonant, -le or -er: æ before one
/// consonant or a doubled one (heptagon, palatal, skedaddle, windjammer), eɪ before one consonant and an e that
/// is not that of -le (pelaber); it stays reduced before n, in -able and -acle, after a vowel, after one r
/// (pelanal, laudable, manacle, diatom, parapet) and before m after two consonants (Andaman).
std::optional<std::string_view> aAfterMain(std::string_view w, const std::vector<Sound>& sounds, const StressPlan& plan,
                                           std::size_t i, std::size_t v) {
    const Sound& s = sounds[i];
    if (w[s.letter] != 'a' || s.free.empty() || v == 0 || plan.level[v - 1] != 2 || v + 2 != plan.level.size() ||
        plan.level[v + 1] != 0)
        return std::nullopt;
    std::size_t next = i + 1;
    while (next < sounds.size() && !sounds[next].vowel) ++next;
    // An open last syllable leaves it reduced; -le and -er close it.
    if (next + 1 == sounds.size() && sounds[next].ipa != "əl" && w.substr(sounds[next].letter).substr(0, 2) != "er")
        return std::nullopt;
    const std::size_t letter = sounds[next].letter;
    const std::string_view between = w.substr(s.letter + 1, letter - s.letter - 1);
    const bool one = between.size() == 1 || isAnyOf(between, {"sh", "ch", "ck", "ph"}) ||
                     (between.size() == 2 && between[0] == between[1]);
    const std::string_view rest = w.substr(s.letter + 1);
    const bool afterR = s.letter >= 2 && w[s.letter - 1] == 'r' && w[s.letter - 2] != 'r';
    const bool mAfterTwo = between == "m" && s.letter >= 2 && !isVowelOrY(w[s.letter - 2]);
    if (!one || isAnyOf(between, {"n", "nn"}) || sounds[i - 1].vowel || afterR || mAfterTwo ||
        rest.starts_with("ble") || rest.starts_with("bly") || rest.starts_with("cle"))
        return std::nullopt;
    if (between.size() == 1 && w[letter] == 'e' && sounds[next].ipa != "əl") return "eɪ";
    return "æ";
}

/// An unstressed i or e said ə: the i of a final -il after s, a soft c, p, r or v (tonsil, pencil, pupil, nostril,
/// chervil; but gerbil, anvil) and of -ibility (edibility), the e of a final -esy (prophesy).
bool schwaIOrE(std::string_view w, const Sound& s) {
    const std::size_t at = s.letter;
    if (s.free.empty() || at == 0) return false;
    const std::string_view rest = w.substr(at + 1);
    if (w[at] == 'i' && rest == "l") return std::string_view("scprv").find(w[at - 1]) != std::string_view::npos;
    if (w[at] == 'i') return rest.starts_with("bilit");
    return w[at] == 'e' && rest == "sy" && !isVowelOrY(w[at - 1]);
}

/// Whether the last vowel, at `i`, is a, i, o or u and r closed by a consonant after the main stress, which keep
/// their colour unstressed (rampart, mansard, cowbird, nocturne, pelborm; but er, one after a vowel, -ward and
/// -ford are reduced: tandert, poniard, Mitford).
bool fullRColouredLast(std::string_view w, const std::vector<Sound>& sounds, std::size_t i) {
    const Sound& s = sounds[i];
    if (!s.free.empty() || i + 1 >= sounds.size() || s.letter + 2 >= w.size() || w[s.letter + 1] != 'r') return false;
    for (std::size_t k = i + 1; k < sounds.size(); ++k)
        if (sounds[k].vowel) return false;
    const std::string_view coda = w.substr(s.letter + 2);
    return std::string_view("aiou").find(w[s.letter]) != std::string_view::npos && coda != "s" && !sounds[i - 1].vowel &&
           coda.find_first_of("aeiouy") == std::string_view::npos && !endsWithAny(w, {"ward", "ford"});
}

/// Whether the vowel `v` comes before the main stress.
bool beforeMain(const StressPlan& plan, std::size_t v) {
    const auto main = std::find(plan.level.begin(), plan.level.end(), 2);
    return static_cast<std::size_t>(main - plan.level.begin()) > v;
}

/// A stem read from its spelling; absent without a vowel.
std::optional<std::string> readStem(std::string_view w, bool name) {
    const std::vector<Sound> sounds = spelledSounds(w);
    const StressPlan plan = planStress(w, sounds, name);
    if (plan.level.empty()) return std::nullopt;
    std::string out;
    std::size_t v = 0;
    std::vector<int> levelOfSound(sounds.size(), -1);
    for (std::size_t i = 0; i < sounds.size(); ++i)
        if (sounds[i].vowel) levelOfSound[i] = plan.level[v++];
    // t and d before an unstressed u that does not end the word, or before an unstressed final -ure, are tʃ
    // and dʒ (actuate, adulate, cincture).
    const auto affricated = [&](std::size_t k) {
        if (k == 0 || k + 1 >= sounds.size() || (sounds[k].ipa != "t" && sounds[k].ipa != "d")) return false;
        const Sound& u = sounds[k + 1];
        if (!u.vowel || w[u.letter] != 'u' || levelOfSound[k + 1] != 0) return false;
        const bool finalUre = k + 2 == sounds.size() && u.free.empty() && u.reduced == "ɚ";
        return finalUre || (k + 2 < sounds.size() && !u.free.empty() && (u.open || u.reduced == "ɚ"));
    };
    // Whether the vowel after the sound at `k` is an e in an open syllable (-ese, -esian, -ean).
    const auto openEAfter = [&](std::size_t k) {
        for (std::size_t j = k + 1; j < sounds.size(); ++j) {
            if (!sounds[j].vowel) continue;
            const std::size_t at = sounds[j].letter;
            return w[at] == 'e' && at + 2 < w.size() && !isVowelOrY(w[at + 1]) && w[at + 1] != 'r' &&
                   w[at + 1] != 'x' && isVowelLetter(w[at + 2]);
        }
        return false;
    };
    v = 0;
    for (std::size_t i = 0; i < sounds.size(); ++i) {
        const Sound& s = sounds[i];
        if (i > 0 && s.vowel && affricated(i - 1)) {
            ++v;
            out += i + 1 < sounds.size() && sounds[i + 1].vowel ? "uː" : s.reduced == "ɚ" ? "ɚ" : "ə";
            continue;
        }
        if (affricated(i)) {
            out += s.ipa == "t" ? "tʃ" : "dʒ";
            continue;
        }
        if (s.vowel) {
            const int level = plan.level[v];
            const Quality quality = plan.quality[v];
            ++v;
            if (level == 0) {
                const std::size_t n = w.size();
                const bool firstSyllable = v == 1 && s.letter > 0 && !isVowelOrY(w[0]);
                // (A letter group opening the word keeps its own reduced form: eutectic, urbanity.)
                const auto opening =
                    s.letter == 0 && n > 3 && !s.free.empty() && beforeMain(plan, 0) ? initialVowel(w) : std::nullopt;
                const auto pretonic = v == 1 && beforeMain(plan, 0) ? pretonicFirstVowel(w, s) : std::nullopt;
                if (opening) {
                    out += *opening;
                } else if (w[s.letter] == 'u' && (s.reduced == "ʊ" || s.reduced == "jʊ") && !beforeMain(plan, v - 1) &&
                           w[s.letter + 1] != 'l' && v < plan.level.size() &&
                           (plan.level[v] == 1 || (i + 1 < sounds.size() && sounds[i + 1].vowel))) {
                    // An open u after the main stress keeps its length before a secondary stress or a vowel but
                    // before l (incubate, deputize, attenuate, continua; but granulate).
                    out += s.reduced == "jʊ" ? "juː" : "uː";
                } else if (const auto prefixE = firstSyllable && beforeMain(plan, 0) ? reducedPrefixE(w, s) : std::nullopt) {
                    out += *prefixE;
                } else if (pretonic) {
                    out += *pretonic;
                } else if (w[s.letter] == 'o' && s.open && !s.free.empty() && v >= 2 && v < plan.level.size() &&
                           plan.level[v] == 2 && openEAfter(i)) {
                    out += "oʊ";  // an open o just before an open stressed e (Congolese, Austronesian; but Ionesco)
                } else if (w[s.letter] == 'e' && firstSyllable && beforeMain(plan, 0) && !s.free.empty() &&
                           w[s.letter + 1] != 'r' && w[s.letter + 1] != 'm') {
                    out += "ɛ";  // another unstressed first syllable in e keeps it too (festoon, pelantic)
                } else if (w[s.letter] == 'i' && (((w.ends_with("ity") || w.ends_with("ify")) && s.letter == n - 3) ||
                                                  (w.ends_with("ible") && s.letter == n - 4))) {
                    out += "ᵻ";  // -ity, -ify, -ible
                } else if ((w[s.letter] == 'i' || w[s.letter] == 'e') &&
                           isAnyOf(w.substr(s.letter), {"ia", "ian", "ion", "ium", "ious", "ient", "iant", "ea", "ean",
                                                        "eous", "eum"})) {
                    out += "i";  // -ia, -ian, -ion, -ious, -ean: i before the last vowel
                } else if (lengthenedByFinalE(w, s) && !beforeMain(plan, v - 1)) {
                    out += s.ipa;  // the final e keeps the last vowel long after the main stress (dendrite)
                } else if (!s.free.empty() && s.letter > 0 && beforeMain(plan, v - 1) && closedSyllable(w, s.letter) &&
                           !reducedClosedO(w, s.letter, v < plan.level.size() && plan.level[v] == 2)) {
                    out += s.ipa;  // a closed syllable before the main stress keeps its vowel (glossitis)
                } else if (w[s.letter] == 'u' && s.open && beforeMain(plan, v - 1) && v < plan.level.size()) {
                    // permutation, encapsulation; before l it is jʊ after a consonant of the yod and in -ularity
                    // (regulation, angularity, granularity).
                    const bool yodL = w[s.letter + 1] == 'l' && i > 0 && !sounds[i - 1].vowel &&
                                      (s.free.starts_with("j") || sounds[i - 1].ipa.ends_with("ɡ") ||
                                       w.substr(s.letter + 1).starts_with("larit"));
                    out += yodL ? "jʊ" : s.free;
                } else if (v == plan.level.size() && !s.free.empty() && closedByCluster(w, sounds, i)) {
                    // A last syllable closed by two consonants keeps its vowel (artefact), an o before a final ng
                    // or ss as ɑː but after l or r (Haiphong, Zandoss; but sarong, Shillong).
                    const bool broadO = s.ipa == "ɔ" && isAnyOf(w.substr(s.letter + 1), {"ng", "ss"}) &&
                                        w[s.letter - 1] != 'l' && w[s.letter - 1] != 'r';
                    out += broadO ? "ɑː" : s.ipa;
                } else if (v == 1 && s.letter > 0 && beforeMain(plan, 0) && !s.free.empty() &&
                           ((w[s.letter] == 'y' && s.letter + 3 < n && !isVowelOrY(w[s.letter + 1]) &&
                             (isVowelOrY(w[s.letter + 2]) ||
                              (std::string_view("bcdgkt").find(w[s.letter + 1]) != std::string_view::npos &&
                               (w[s.letter + 2] == 'l' || w[s.letter + 2] == 'r')))) ||
                            ((w[s.letter] == 'i' || w[s.letter] == 'y') && s.letter + 1 < n &&
                             isVowelLetter(w[s.letter + 1])))) {
                    // y before a consonant and a vowel or a stop and l or r, and i or y before a vowel, in a first
                    // syllable before the stress (Byronic, hydrology, dyadic, cyanic; but cyprotic).
                    out += "aɪ";
                } else if (w[s.letter] == 'i' && s.reduced == "ɪ" && v < plan.level.size() && plan.level[v] == 1 &&
                           ((w.substr(s.letter + 2).starts_with("at") && !isVowelOrY(w[s.letter + 1])) ||
                            w.substr(s.letter + 1).starts_with("tive"))) {
                    out += "ᵻ";  // an i just before -ate, -ator and -tive (laminate, estimator, genitive; but intimation)
                } else if (w[s.letter] == 'i' && s.reduced == "ɪ" && v < plan.level.size() && plan.level[v] == 2 &&
                           (w.substr(s.letter + 1).starts_with("nation") || w.substr(s.letter + 1).starts_with("zation"))) {
                    out += "ᵻ";  // and before a stressed -ation after n or z (lamination, memorization)
                } else if (v == plan.level.size() && !beforeMain(plan, v - 1) && fullRColouredLast(w, sounds, i)) {
                    out += s.ipa;
                } else if (schwaIOrE(w, s)) {
                    out += "ə";
                } else if (const auto a = aAfterMain(w, sounds, plan, i, v - 1)) {
                    out += *a;
                } else if (w[s.letter] == 'a' && s.reduced == "ə" && v < plan.level.size() && plan.level[v] > 0 &&
                           !ofSuffix(w.substr(s.letter + 1)) && w.substr(s.letter + 1) != "tory" &&
                           !(plan.level[v] == 1 && i > 0 && sounds[i - 1].vowel) &&
                           !(plan.level[v] == 1 && endsWithAny(w, {"ist", "ism", "ive"}) && w[s.letter + 1] == 't' &&
                             w.find_first_of("aeiouy", s.letter + 1) == n - 3)) {
                    // An a just before a stressed syllable (bazooka, canonical, stigmatize, bigamist), but not that
                    // of -al, -an and -able before a suffix (localize, urbanize, navigability), nor one after a vowel
                    // before a secondary stress (viaduct), nor one before t and -ist, -ism or -ive (recitative), nor
                    // that of -atory (gustatory).
                    out += "ɐ";
                } else {
                    out += s.reduced;
                }
                continue;
            }
            const char letter = w[s.letter];
            // Vowels after the stressed one: two or more shorten a, e and i (trisyllabic laxing).
            const std::size_t after = plan.level.size() - v;
            bool free = false;
            switch (quality) {
                case Quality::free: free = true; break;
                case Quality::checked: free = false; break;
                case Quality::freeUnlessI: free = letter != 'i' && s.open; break;
                case Quality::checkedUnlessU: free = letter == 'u' && s.open; break;
                case Quality::continental: {
                    // In such a word i, o and u stay long before a digraph and a vowel (Alisha, Ogbomosho; but
                    // Falasha).
                    const std::string_view digraph = w.substr(s.letter + 1, 2);
                    free = s.open || (letter != 'a' && letter != 'e' && isAnyOf(digraph, {"th", "ch", "sh", "ph"}) &&
                                      s.letter + 3 < w.size() && isVowelOrY(w[s.letter + 3]));
                    break;
                }
                case Quality::asSpelled:
                    free = s.open && longInOpenSyllable(w, s.letter, after);
                    break;
            }
            std::string spoken = free && !s.free.empty() ? s.free : s.ipa;
            if (free && quality == Quality::continental) spoken = continentalVowel(letter, spoken);
            if (const auto beforeR = stressedBeforeR(w, s.letter, quality, i > 0 ? sounds[i - 1].ipa : "")) {
                spoken = *beforeR;
            }
            if (level == 1 && v == plan.level.size() && w.ends_with("ive")) spoken = "ɪ";  // ablative ˌɪv
            // The mark stands after a glide that opens the vowel (spjˈuːɾəm).
            const std::size_t glide = spoken.starts_with("j") ? 1 : 0;
            out += spoken.substr(0, glide);
            out += level == 2 ? primaryMark : secondaryMark;
            out += spoken.substr(glide);
            continue;
        }
        const bool nextIsVowel = i + 1 < sounds.size() && sounds[i + 1].vowel;
        // A t after a vowel or r before a last unstressed -en, or a tt before -on, is a glottal stop (smarten,
        // glutton; but Satan, piton, bittern).
        const auto glottalBefore = [&](const Sound& v) {
            const std::size_t at = v.letter;
            return !v.free.empty() && at + 2 == w.size() && w[at + 1] == 'n' &&
                   (w[at] == 'e' || (w[at] == 'o' && at >= 2 && w[at - 2] == 't'));
        };
        const bool glottal = s.ipa == "t" && i > 0 && (sounds[i - 1].vowel || sounds[i - 1].ipa == "ɹ") &&
                             i + 3 == sounds.size() && sounds[i + 1].vowel && levelOfSound[i + 1] == 0 &&
                             glottalBefore(sounds[i + 1]);
        if (s.ipa == "ɡz" && plan.level[0] == 2) {
            out += "ks";  // a stressed ex- keeps ks (exorcise, exigency)
        } else if (glottal) {
            out += "ʔ";
        } else if (s.ipa == "n" && i + 1 < sounds.size() &&
            (sounds[i + 1].ipa.starts_with("k") || sounds[i + 1].ipa.starts_with("ɡ"))) {
            out += "ŋ";  // n before k or g (ink, finger)
        } else if (s.ipa == "t" && i > 0 && sounds[i - 1].vowel && nextIsVowel && levelOfSound[i + 1] == 0 &&
                   !sounds[i + 1].reduced.starts_with("ʃ") && !sounds[i + 1].reduced.starts_with("t") &&
                   !(i + 2 < sounds.size() && sounds[i + 2].ipa == "n")) {
            out += "ɾ";  // t between vowels before an unstressed one, but not one before n (Putin, pitons)
        } else {
            out += s.ipa;
        }
    }
    // A final -is just after the main stress, after d, t, l, m, n, k or p, is iz (Kempis, Iblis, Kazantzakis;
    // but Zanbis, Zandris, -itis).
    const std::size_t n = w.size();
    if (n >= 5 && w.ends_with("is") && !w.ends_with("itis") &&
        std::string_view("dtlmnkp").find(w[n - 3]) != std::string_view::npos && plan.level.size() >= 2 &&
        plan.level[plan.level.size() - 2] == 2 && plan.level.back() == 0 && out.ends_with("ɪs"))
        out.replace(out.size() - std::string_view("ɪs").size(), std::string_view("ɪs").size(), "iz");
    return out;
}

bool endsWithPhone(std::string_view pronunciation, std::initializer_list<std::string_view> phones) {
    return endsWithAny(pronunciation, phones);
}


/// A stem's pronunciation before an ending that starts with a vowel: a syllabic əl joins it (jangling), a
/// t after a vowel flaps (waited).
std::string beforeVowelEnding(std::string p) {
    if (p.ends_with("əl")) return p.substr(0, p.size() - std::string_view("əl").size()) + "l";
    // An r-coloured vowel links with ɹ (abjuring, vectoring).
    if (endsWithAny(p, {"ɹ", "ɚ", "ɜː"})) return p + "ɹ";
    // A t after a vowel or r flaps (abnegated).
    if (p.ends_with("t") && p.size() >= 2) {
        const std::string head = p.substr(0, p.size() - 1);
        if (endsWithAny(head, {"a", "e", "i", "o", "u", "ː", "æ", "ɑ", "ɐ", "ɔ", "ə", "ɛ", "ɪ", "ʊ", "ʌ", "ɚ", "ɹ", "ᵻ"}))
            return head + "ɾ";
    }
    return p;
}

std::optional<std::string> readWord(std::string_view w, int depth, bool name);

/// The stem of -ed, -ing, -er or -est as written: a doubled final consonant kept (the reading says it once),
/// a final e restored after a vowel and one consonant where the stem then stresses its last syllable
/// (abased, hoping), after a vowel pair and s, v, c, g or z (caroused), after a consonant and l (jangling).
/// A c or g the ending's e or i makes soft is that of -ce or -ge (flounced, barging, aged; -nged after i or u:
/// singed; -nging after u: plunging; but clanged, banging and ringing keep ŋ).
std::string stemOf(std::string_view base, bool name, bool past) {
    const std::size_t n = base.size();
    if (n < 2) return std::string(base);
    const char last = base[n - 1];
    if (!isVowelOrY(last) && n >= 3 && last == base[n - 2]) return std::string(base);
    if (n >= 3 && (last == 'c' || (last == 'g' && base[n - 2] != 'n') ||
                   (last == 'g' && ((past && base[n - 3] == 'i') || base[n - 3] == 'u'))))
        return std::string(base) + "e";
    if (base.ends_with("dg")) return std::string(base) + "e";  // cadging
    if (last == 'l' && !isVowelOrY(base[n - 2]) && base[n - 2] != 'w') return std::string(base) + "e";
    if (isVowelOrY(last) || last == 'w' || last == 'x' || last == 'y') return std::string(base);
    // -ate, -ize and -yze verbs (calibrated, randomizing).
    if (endsWithAny(base, {"at", "iz", "yz"}) && n >= 4) return std::string(base) + "e";
    if (n >= 3 && isVowelLetter(base[n - 2]) && isVowelLetter(base[n - 3])) {
        return std::string_view("svcgz").find(last) != std::string_view::npos ? std::string(base) + "e"
                                                                               : std::string(base);
    }
    if (n >= 3 && isVowelLetter(base[n - 2]) && !isVowelOrY(base[n - 3])) {
        const std::string withE = std::string(base) + "e";
        const std::vector<Sound> sounds = spelledSounds(withE);
        const StressPlan plan = planStress(withE, sounds, name);
        if (!plan.level.empty() && plan.level.back() > 0) return withE;
    }
    if (n == 2 && isVowelLetter(base[0])) return std::string(base) + "e";
    return std::string(base);
}

std::optional<std::string> readWord(std::string_view w, int depth, bool name) {
    if (w.ends_with("'s") && w.size() > 2) {
        const std::string_view stem = w.substr(0, w.size() - 2);
        const auto read = readWord(stem, depth, name);
        if (!read) return std::nullopt;
        return LuxTtsG2p::possessiveS(stem, *read);
    }
    const std::size_t n = w.size();
    if (depth > 0 && n >= 4) {
        const auto with = [&](std::string_view stem, auto&& join) -> std::optional<std::string> {
            const auto read = readWord(stem, depth - 1, name);
            if (!read) return std::nullopt;
            return join(*read);
        };
        // -ies, -ied, -ier, -iest, -ily, -iness: the stem's y (curtsies, happiness).
        for (const auto& [ending, spoken] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
                 {"ies", "z"}, {"ied", "d"}, {"ier", "ɚ"}, {"iest", "ɪst"}, {"ily", "ɪli"}, {"iness", "nəs"}}) {
            if (!w.ends_with(ending) || n < ending.size() + 3) continue;
            const std::string stem = std::string(w.substr(0, n - ending.size())) + "y";
            return with(stem, [&, ending = ending, spoken = spoken](std::string read) {
                read = luxTtsYBeforeSuffix(stem, std::move(read), ending.substr(1));
                if (ending == "ily" && read.ends_with("i")) read.pop_back();
                if (ending == "ily" && read.ends_with("ɪ")) read.resize(read.size() - std::string_view("ɪ").size());
                return read + std::string(spoken);
            });
        }
        // -oes after a consonant is the plural of a word in o (flamingoes, mementoes).
        if (w.ends_with("oes") && n >= 6 && !isVowelOrY(w[n - 4])) {
            return with(w.substr(0, n - 2), [](const std::string& read) { return LuxTtsG2p::suffixS(read); });
        }
        // -es after x, ch, sh, ss or zz is the plural of the word without it (foxes, zandiches, buzzes).
        if (endsWithAny(w, {"xes", "ches", "shes", "sses", "zzes"}) && n >= 6) {
            return with(w.substr(0, n - 2), [](const std::string& read) { return LuxTtsG2p::suffixS(read); });
        }
        // -s and -es (a final e belongs to the stem: abases, hopes).
        if (w.ends_with("s") && !endsWithAny(w, {"ss", "us", "is"}) &&
            !(w.ends_with("ys") && !isVowelLetter(w[n - 3]))) {
            return with(w.substr(0, n - 1), [](const std::string& read) { return LuxTtsG2p::suffixS(read); });
        }
        // -ed after a stem of two or three letters with a vowel, closed by a consonant (aped, hexed, toked).
        const auto shortStem = [&](std::size_t letters) {
            return n == letters + 2 || n == letters + 3 ?
                       std::any_of(w.begin(), w.end() - 3, isVowelLetter) && !isVowelOrY(w[n - 3]) :
                       n > letters + 3;
        };
        if (w.ends_with("ed") && shortStem(2)) {
            return with(stemOf(w.substr(0, n - 2), name, true), [](std::string read) {
                if (read.ends_with("əl")) return read + "d";
                const std::string ending = luxTtsPastEnding(read);
                return (ending == "ᵻd" ? beforeVowelEnding(read) : read) + ending;
            });
        }
        if (w.ends_with("ing") && n >= 6) {
            const std::string stem = stemOf(w.substr(0, n - 3), name, false);
            return with(stem, [&](std::string read) {
                // The syllabic l of -le joins -ing (jingling sounds its ə, grabbling not); pedalling keeps it.
                if (read.ends_with("əl") && (!stem.ends_with("le") || luxTtsLeKeepsSchwaBeforeIng(stem, read)))
                    return read + "ɪŋ";
                if (stem.ends_with("y")) read = luxTtsYBeforeSuffix(stem, std::move(read), "ing");  // zubbying
                return beforeVowelEnding(read) + "ɪŋ";
            });
        }
        // -ically is ɪkli, -ably and -ibly əbli (musically, laudably).
        if (w.ends_with("ically") && n >= 9) {
            return with(w.substr(0, n - 4), [](std::string read) { return read + "li"; });
        }
        if (endsWithAny(w, {"ably", "ibly"}) && n >= 7) {
            return with(std::string(w.substr(0, n - 1)) + "e", [](std::string read) {
                if (read.ends_with("əl")) read.resize(read.size() - std::string_view("əl").size());
                return read + "li";
            });
        }
        for (const auto& [ending, spoken] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
                 {"ness", "nəs"}, {"ment", "mənt"}, {"less", "ləs"}, {"ful", "fəl"}, {"ly", "li"}}) {
            if (w.ends_with(ending) && n >= ending.size() + 3) {
                const std::string_view stem = w.substr(0, n - ending.size());
                return with(stem, [&, ending = ending, spoken = spoken](std::string read) {
                    // -ly after a written l is i (hatefully; vilely keeps its l).
                    if (ending == "ly" && stem.back() == 'l' && read.ends_with("l")) return read + "i";
                    // A written i closing the stem is ɪ before -ment (liniment, pediment; but fanciful).
                    if (ending == "ment" && stem.back() == 'i' && read.ends_with("i")) read.replace(read.size() - 1, 1, "ɪ");
                    return read + std::string(spoken);
                });
            }
        }
    }
    // A combining form and a stressed rest (hydrozoan), unless an ending puts the main stress on the form's
    // last vowel (hydrology, micrometer).
    for (const auto& [form, spoken] : combiningForms) {
        if (!w.starts_with(form) || n < form.size() + 3) continue;
        const std::string_view rest = w.substr(form.size());
        if (form.back() == 'o' && endsWithAny(w, {"logy", "logist", "graphy", "grapher", "meter", "metry", "nomy",
                                                  "pathy", "scopy"}))
            break;
        if (!std::any_of(rest.begin(), rest.end(), isVowelOrY)) break;
        if (const auto read = readStem(rest, name)) {
            // A form in ɚ links to a vowel with ɹ (overact, hyperactive).
            const bool link = spoken.ends_with("ɚ") && isVowelLetter(rest[0]);
            return std::string(spoken) + (link ? "ɹ" : "") + *read;
        }
    }
    return readStem(w, name);
}

}  // namespace

bool luxTtsLeKeepsSchwaBeforeIng(std::string_view written, std::string_view p) {
    return (written.ends_with("le") && endsWithAny(p, {"təl", "ɾəl", "ŋ\u0261əl"})) ||
           (written.ends_with("stle") && p.ends_with("səl"));
}

std::string luxTtsPastEnding(std::string_view p) {
    if (endsWithPhone(p, {"t", "d", "ɾ"})) return "ᵻd";
    if (endsWithPhone(p, {"p", "k", "f", "θ", "s", "ʃ"})) return "t";
    return "d";
}

std::string luxTtsYBeforeSuffix(std::string_view stem, std::string pronunciation, std::string_view suffix) {
    const std::size_t n = stem.size();
    // The y is ɪ after a doubled consonant but ff, ll or rr (baggier), and after any before -ment (nutriment).
    const bool doubled = n >= 4 && stem[n - 1] == 'y' && stem[n - 2] == stem[n - 3] && !isVowelOrY(stem[n - 2]) &&
                         !isAnyOf(stem.substr(n - 3, 2), {"ff", "ll", "rr"});
    if ((doubled || suffix == "ment") && pronunciation.ends_with("i")) {
        pronunciation.pop_back();
        pronunciation += "ɪ";
    }
    // A t before the vowel and the n of -ness is not flapped (flightiness).
    constexpr std::string_view flap = "ɾ";
    if (suffix.starts_with("n")) {
        for (const std::string_view vowel : {"i", "ɪ"}) {
            const std::string flapped = std::string(flap) + std::string(vowel);
            if (pronunciation.ends_with(flapped)) {
                pronunciation.replace(pronunciation.size() - flapped.size(), flap.size(), "t");
                break;
            }
        }
    }
    return pronunciation;
}

bool luxTtsShapedAsWord(std::string_view letters) {
    std::size_t k = 0;
    while (k < letters.size() && !isVowelLetter(letters[k]) && !(k > 0 && letters[k] == 'y')) ++k;
    if (k == letters.size()) return false;
    if (!isOnset(letters.substr(0, k))) return false;
    // And closes as one: with one consonant, a doubled one, or two after l, m, n, r, s or w or before t, s,
    // d, j or k (elk, awl, orc, obj; not abc, avg).
    std::size_t last = letters.size();
    while (last > k && !isVowelOrY(letters[last - 1])) --last;
    const std::string_view coda = letters.substr(last);
    return coda.size() <= 1 || (coda.size() == 2 && (coda[0] == coda[1] ||
                                                     std::string_view("lmnrsw").find(coda[0]) != std::string_view::npos ||
                                                     std::string_view("tsdjk").find(coda[1]) != std::string_view::npos));
}

std::optional<std::string> luxTtsSpelledWord(std::string_view word, bool name) { return readWord(word, 3, name); }

}  // namespace ostrelline
