#pragma once
// The grammars of each language.
#include "Common.hpp"

namespace grammars {

LanguageGrammars buildEnglish();
LanguageGrammars buildFrench();
LanguageGrammars buildSpanish();
LanguageGrammars buildGerman();
LanguageGrammars buildHindi();
LanguageGrammars buildChinese();
LanguageGrammars buildJapanese();

/// A language with no classes yet: every word is kept as written.
LanguageGrammars wordsOnly(const SentenceOptions& options, bool withPost);

}  // namespace grammars
