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

}  // namespace grammars
