/*
 * Holds two inline UTF-8 strings, which tests can turn into the files a G2P loader reads:
 * tab-separated rows of a word and its pronunciations, and a JSON object with four tables. They
 * belong together: the words of "of course", "thank you", "new york" and "in fact" also have
 * lexicon rows, as does the homograph "read". Tabs and row order are part of the data. In the row
 * for "so" the third value is empty so that the V form stays fourth. Near the end stand a line
 * without a tab, an empty line, a row of nine values and a key given twice.
 */
#pragma once

// The G2P data files of the LuxTTS tests: a small lexicon (before
// compression) and auxiliary tables that reach every branch of the loader.

#include <string>

namespace luxtest {

// Test pronunciations: variants carry a tag letter (F final, V vowel, P pause, S start, R before ɹ).
inline const std::string g2pLexiconText =
    "hello\thəlˈoʊ\n"
    "cat\tkˈæt\n"
    "turn\ttˈɜːn\n"
    "coat\tkˈoʊt\n"
    "gang\tɡˈæŋ\n"
    "land\tlˈænd\n"
    "ascetic\tɐsˈɛɾɪk\n"
    "arc\tˈɑːɹk\n"
    "chalk\ttʃˈɔːk\n"
    "spell\tspˈɛl\n"
    "sell\tsˈɛl\n"
    "take\ttˈeɪk\n"
    "tense\ttˈɛns\n"
    "tens\ttˈɛnz\n"
    "wrong\tɹˈɔŋ\n"
    "house\thˈaʊs\n"
    "blea\tblˈiː\n"
    "ting\ttˈɪŋ\n"
    "mute\tmjˈuːt\n"
    "dog\tdˈɔɡ\n"
    "bus\tbˈʌs\n"
    "bush\tbˈʊʃ\n"
    "bag\tbˈæɡ\n"
    "phone\tfˈoʊn\n"
    "parser\tpˈɑːɹsɚ\n"
    "to\ttə\t\ttə\ttʊ\n"
    "at\tæt\t\tət\tæɾ\n"
    "for\tfɔː\t\tfəː\tfɔːɹ\n"
    "it\tɪt\n"
    "in\tɪn\n"
    "so\tsˈoʊ\tsˈoʊF\t\tsˈoʊV\tsˈoʊP\tsˈoʊS\tsˈoʊR\n"
    "red\tɹˈɛd\n"
    "apple\tˈæpəl\n"
    "read\tɹˈiːdM\n"
    "will\twɪl\n"
    "had\thæd\n"
    "not\tnɑːt\n"
    "the\tðə\n"
    "i\tˈaɪ\n"
    "can\tkæn\n"
    "can't\tkˈænt\n"
    "we'll\twiːl\n"
    "we\twiː\n"
    "but\tbˈʌt\n"
    "thank\tθˈæŋk\n"
    "you\tjuː\tjˈuːF\n"
    "of\təv\n"
    "course\tkˈɔːɹs\tkˈɔːɹsF\n"
    "new\tnˈuː\n"
    "york\tjˈɔːɹk\n"
    "fact\tfˈækt\tfˈæktF\n"
    "nasa\tnˈæsə\n"
    "a\tə\n"
    "well-known\twˈɛlnˈoʊn\n"
    "Polish\tpˈoʊlɪʃ\n"
    "polish\tpˈɑːlɪʃ\n"
    "it's\tɪts\n"
    "wait\twˈeɪt\n"
    "hope\thˈoʊp\n"
    "hop\thˈɑːp\n"
    "happy\thˈæpi\n"
    "kind\tkˈaɪnd\n"
    "night\tnˈaɪt\n"
    "stick\tstˈɪk\n"
    "grave\tɡɹˈeɪv\n"
    "graves\tɡɹˈeɪvz\n"
    "stone\tstˈoʊn\n"
    "tone\ttˈoʊn\n"
    "water\twˈɔːɾɚ\n"
    "bed\tbˈɛd\n"
    "box\tbˈɑːks\n"
    "hyper\thˈaɪpɚ\n"
    "sensitivity\tsˌɛnsɪtˈɪvᵻɾi\n"
    "script\tskɹˈɪpt\n"
    "sign\tsˈaɪn\n"
    "compile\tkəmpˈaɪl\n"
    "enact\tɛnˈækt\n"
    "act\tˈækt\n"
    "con\tkˈɑːn\n"
    "joint\tdʒˈɔɪnt\n"
    "kill\tkˈɪl\n"
    "deer\tdˈɪɹ\n"
    "lithograph\tlˈɪθəɡɹˌæf\n"
    "time\ttˈaɪm\n"
    "times\ttˈaɪmz\n"
    "scales\tskˈeɪlz\n"
    "cales\tkˈeɪlz\n"
    "ricks\tɹˈɪks\n"
    "haws\thˈɔːz\n"
    "dear\tdˈɪɹ\n"
    "sore\tsˈoːɹ\n"
    "star\tstˈɑːɹ\n"
    "god\tɡˈɑːd\n"
    "daughter\tdˈɔːɾɚ\n"
    "pen\tpˈɛn\n"
    "knife\tnˈaɪf\n"
    "jelly\tdʒˈɛli\n"
    "bean\tbˈiːn\n"
    "space\tspˈeɪs\n"
    "man\tmˈæn\n"
    "snuff\tsnˈʌf\n"
    "les\tlˈɛs\n"
    "corn\tkˈɔːɹn\n"
    "ices\tˈaɪsᵻz\n"
    "serial\tsˈɪɹiəl\n"
    "signal\tsˈɪɡnəl\n"
    "magnet\tmˈæɡnɪt\n"
    "italic\tɪtˈælɪk\n"
    "tender\ttˈɛndɚ\n"
    "elegance\tˈɛlɪɡəns\n"
    "liberal\tlˈɪbɚɹəl\n"
    "resolute\tɹˈɛzəlˌuːt\n"
    "panel\tpˈænəl\n"
    "cautious\tkˈɔːʃəs\n"
    "solute\tsˈɑːljuːt\n"
    "urban\tˈɜːbən\n"
    "urbane\tɜːbˈeɪn\n"
    "no tab line\n"
    "\n"
    "ten\t1\t2\t3\t4\t5\t6\t7\t8\t9\n"
    "dup\tfirst\n"
    "dup\tsecond\n";

// Some entries are irregular on purpose and must stay so: "odd  key" has two spaces and a string
// where "in fact" has a list of flags, and "numbers only" has a number where the other phrases
// have a string. "nasa" is in "allcaps" and has a lexicon row, while "fbi" has none, so its sound
// can come only from "letters", which holds f, b and i. That table names eleven letters; a word
// with an e cannot be spelled from it. The raw literal ends at the first closing bracket followed
// by a quote, so the JSON must not contain that pair.
inline const std::string g2pAuxText = R"({
  "phrases": {
    "of course": {"final": "əvkˈɔːɹsF"},
    "thank you": {"mid": "θˈæŋkjuː"},
    "new york": {"mid": "nuːjˈɔːɹk", "midcap": "NUːjˈɔːɹk", "startcap": "STARTnuːjˈɔːɹk"},
    "in fact": {"final": "ɪnfˈæktF", "start": "ɪnfˈæktS", "flags": ["$atend"]},
    "odd  key": {"mid": "x", "flags": "none"},
    "numbers only": {"mid": 5}
  },
  "homographs": {"read": {"verb": "ɹˈiːd", "past": "ɹˈɛd", "noun": "ɹˈiːdN"}},
  "flag_sets": {"verbf": ["will", "can", "i"], "pastf": ["had"], "verbextend": ["not"], "nounf": ["the"], "verbobj": ["the", "it"],
                "pause": ["but"], "brk": ["and"], "allcaps": ["nasa", "fbi"], "abbrev": ["fbi"]},
  "letters": {"a": "ˈeɪ", "b": "bˈiː", "c": "sˈiː", "d": "dˈiː", "f": "ˈɛf", "i": "ˈaɪ", "l": "ˈɛl", "m": "ˈɛm", "s": "ˈɛs",
              "x": "ˈɛks", "z": "zˈiː"}
})";

}  // namespace luxtest
