// luxtts_phonemize: the LuxTTS English front end from the command line, over
// the data files the library finds by itself (the install test runs it from
// an installed tree). Prints the lexicon file used, then one phoneme line per
// argument; an argument "-" reads the lines of standard input instead, a phoneme line each.
#include <iostream>
#include <string>

#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsResources.hpp"

int main(int argc, char** argv) {
    try {
        const ostrelline::LuxTtsG2p g2p;
        std::cout << ostrelline::LuxTtsResources::url("luxtts_en_us_lexicon.tsv", "zz")->string() << "\n";
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) != "-") {
                std::cout << g2p.phonemize(argv[i]) << "\n";
                continue;
            }
            for (std::string line; std::getline(std::cin, line);) std::cout << g2p.phonemize(line) << "\n";
        }
        return 0;
    } catch (const ostrelline::LuxTtsError& error) {
        std::cerr << error.description() << "\n";
        return 1;
    }
}
