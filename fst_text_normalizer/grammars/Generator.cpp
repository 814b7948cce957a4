// The grammar generator: builds the sixteen grammars, writes each as a gzip
// member, and writes the source file that embeds them in the library.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Languages.hpp"

namespace {

// Pairs the prefix of a language's member names with the function that builds its grammars.
// Holding the function, not its result, delays each build until the loop in main reaches it.
struct Language {
    const char* code;
    std::function<grammars::LanguageGrammars()> build;
};

// Folds the bytes into 64 bits, xor first and then multiply, with unsigned overflow wrapping. The
// result goes only into a comment of the generated source.
std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : bytes) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed and flip
        // the upper bits too.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    // --check FILE: the checks a grammar passes before it is written, on a
    // transducer file made elsewhere.
    if (argc == 3 && std::string(argv[1]) == "--check") {
        std::unique_ptr<grammars::Fst> grammar(grammars::Fst::Read(argv[2]));
        if (!grammar) {
            std::cerr << "fst_grammar_generator: cannot read " << argv[2] << "\n";
            return 1;
        }
        try {
            // The returned bytes are dropped: here only an exception matters, and it turns into
            // exit code 1.
            grammars::gzipMember(*grammar, argv[2]);
        } catch (const std::exception& error) {
            std::cerr << "fst_grammar_generator: " << error.what() << "\n";
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::cerr << "usage: fst_grammar_generator <output directory> | --check <transducer file>\n";
        return 2;
    }
    const std::string directory = argv[1];
    const std::vector<Language> languages = {
        {"hi", grammars::buildHindi},  {"ja", grammars::buildJapanese}, {"fr", grammars::buildFrench},
        {"zh", grammars::buildChinese}, {"de", grammars::buildGerman},  {"en", grammars::buildEnglish},
        {"es", grammars::buildSpanish},
    };
    std::ostringstream assembly, table;
    // Runs on across languages: "hi_classify.fst" gets 0 and "hi_verbalize.fst" 1, so the symbol
    // numbers depend on the order of the list above.
    int index = 0;
    // An exception from a build or from gzipMember ends the run before EmbeddedGrammarData.cpp is
    // written, though members finished earlier stay in the directory.
    try {
        for (const auto& language : languages) {
            const auto started = std::chrono::steady_clock::now();
            auto built = language.build();
            // The pointers refer into built, which therefore has to outlive this list. Both end
            // with the iteration, so one language's grammars are released before the next are
            // built.
            std::vector<std::pair<std::string, const grammars::Fst*>> members = {
                {std::string(language.code) + "_classify.fst", &built.classify},
                {std::string(language.code) + "_verbalize.fst", &built.verbalize},
            };
            if (built.post) members.emplace_back(std::string(language.code) + "_postprocess.fst", &*built.post);
            for (const auto& [name, grammar] : members) {
                const auto bytes = grammars::gzipMember(*grammar, name);
                const auto path = directory + "/" + name + ".gz";
                // The temporary stream closes at the end of this statement, so the file is flushed
                // before the next member starts.
                std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                const auto symbol = "fst_tn_grammar_" + std::to_string(index++);
                // The assembler reads the file at path when the generated source is compiled, so
                // the member files must still be there. The _end label directly follows the bytes,
                // which lets the table take the size as a difference of two addresses. Because
                // .incbin names only a path, the hash is what changes the source text when the
                // content changes but its size does not. std::dec is needed since std::hex would
                // stick to the stream and print the next counts in hexadecimal.
                assembly << "// " << name << ": " << grammar->NumStates() << " states, " << bytes.size()
                         << " bytes, content " << std::hex << fnv1a(bytes) << std::dec << "\n"
                         << "asm(\".pushsection .rodata\\n.balign 16\\n.globl " << symbol << "\\n.hidden " << symbol
                         << "\\n" << symbol << ":\\n.incbin \\\"" << path << "\\\"\\n.globl " << symbol
                         << "_end\\n.hidden " << symbol << "_end\\n" << symbol << "_end:\\n.popsection\\n\");\n"
                         << "extern \"C\" const std::uint8_t " << symbol << "[];\n"
                         << "extern \"C\" const std::uint8_t " << symbol << "_end[];\n";
                // The lookup name has no ".gz": "de_classify.fst" finds the bytes of
                // de_classify.fst.gz.
                table << "        {\"" << name << "\", {" << symbol << ", static_cast<std::size_t>(" << symbol
                      << "_end - " << symbol << ")}},\n";
            }
            const auto seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::cout << "grammars " << language.code << ": " << built.classify.NumStates() << " classify states, "
                      << built.verbalize.NumStates() << " verbalize states, " << seconds << " s\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "fst_grammar_generator: " << error.what() << "\n";
        return 1;
    }
    // The symbol declarations come before the table that uses them, and outside the namespace.
    std::ostringstream source;
    source << "// The built-in grammars as gzip members, made by the grammar generator.\n"
           << "#include \"fst_text_normalizer/EmbeddedGrammars.hpp\"\n\n"
           << "#include <cstddef>\n#include <cstdint>\n#include <cstdio>\n#include <cstdlib>\n\n"
           << assembly.str() << "\nnamespace fst_text_normalizer {\n\n"
           << "std::span<const EmbeddedGrammar> embeddedGrammars() {\n"
           << "    static const EmbeddedGrammar all[] = {\n"
           << table.str() << "    };\n    return all;\n}\n\n"
           << "std::span<const std::uint8_t> embeddedGrammar(std::string_view memberName) {\n"
           << "    for (const auto& grammar : embeddedGrammars()) {\n"
           << "        if (grammar.memberName == memberName) return grammar.bytes;\n    }\n"
           << "    std::fprintf(stderr, \"no built-in grammar %.*s\\n\", static_cast<int>(memberName.size()), "
              "memberName.data());\n"
           << "    std::abort();\n}\n\n}  // namespace fst_text_normalizer\n";
    const auto target = directory + "/EmbeddedGrammarData.cpp";
    std::ofstream(target, std::ios::binary) << source.str();
    return 0;
}
