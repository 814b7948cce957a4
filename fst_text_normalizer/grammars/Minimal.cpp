// Languages whose grammars hold only word tokens so far.
#include "Languages.hpp"

namespace grammars {

LanguageGrammars wordsOnly(const SentenceOptions& options, bool withPost) {
    LanguageGrammars g;
    g.classify = sentence(unite(std::vector<Fst>{}), options);
    g.verbalize = verbalizer(unite(std::vector<Fst>{}));
    if (withPost) g.post = spaceCollapser();
    return g;
}


LanguageGrammars buildHindi() { return wordsOnly({}, true); }
LanguageGrammars buildChinese() { return wordsOnly({true}, false); }
LanguageGrammars buildJapanese() { return wordsOnly({true}, false); }

}  // namespace grammars
