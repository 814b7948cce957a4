#ifndef FST_TEXT_NORMALIZER_FST_TEXT_NORMALIZER_H
#define FST_TEXT_NORMALIZER_FST_TEXT_NORMALIZER_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Normalises `text` for speech in the language `lang`, one of "en", "zh",
 * "ja", "fr", "es", "de", "hi" (compared byte for byte). Numbers, dates,
 * times, amounts and the like come back as words.
 *
 * Returns a new NUL-terminated UTF-8 string that the caller releases with
 * nemo_free_string, and with nothing else: the text unchanged when the
 * grammars do not accept it, an empty string when normalisation yields
 * nothing. Returns NULL when either argument is NULL or not valid UTF-8,
 * when `lang` is not one of the seven codes, or when the result would hold
 * a NUL byte. Never unwinds into the caller; safe from any thread.
 */
char* nemo_tn_fst(const char* text, const char* lang);

/* Releases a string returned by nemo_tn_fst; NULL is ignored. */
void nemo_free_string(char* s);

#ifdef __cplusplus
}
#endif

#endif
