/* A stand-in native inverse text normaliser for the bridge's tests, loaded
 * into the test process globally. Its strings come from an allocator of its
 * own (a tag before each block), so releasing one with any other free
 * function is caught. Rewrites a few spelled words into symbols and digits. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const char tag[8] = {'I', 'T', 'N', 'T', 'E', 'S', 'T', '!'};
static char lastInput[4096];
static int released;
static uint32_t rules;

static char* own(const char* text) {
    size_t n = strlen(text);
    char* block = malloc(n + 1 + 16);
    memcpy(block, tag, 8);
    memcpy(block + 16, text, n + 1);
    return block + 16;
}

void nemo_free_string(char* s) {
    if (s == NULL) return;
    char* block = s - 16;
    if (memcmp(block, tag, 8) != 0) abort();
    memset(block, 0, 8);
    free(block);
    ++released;
}

static const char* rewriteWord(const char* word, size_t n) {
    static const char* pairs[][2] = {{"dot", "."}, {"percent", "%"}, {"slash", "/"}, {"twenty", "20"}, {"five", "5"}};
    for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; ++i) {
        if (strlen(pairs[i][0]) == n && memcmp(pairs[i][0], word, n) == 0) return pairs[i][1];
    }
    return NULL;
}

static char* rewrite(const char* text) {
    size_t n = strlen(text);
    strncpy(lastInput, text, sizeof lastInput - 1);
    char* out = malloc(n + 1);
    size_t o = 0;
    for (size_t i = 0; i <= n;) {
        size_t j = i;
        while (j < n && text[j] != ' ') ++j;
        const char* replacement = rewriteWord(text + i, j - i);
        if (replacement) {
            memcpy(out + o, replacement, strlen(replacement));
            o += strlen(replacement);
        } else {
            memcpy(out + o, text + i, j - i);
            o += j - i;
        }
        if (j < n) out[o++] = ' ';
        i = j + 1;
    }
    out[o] = '\0';
    char* result = own(out);
    free(out);
    return result;
}

char* nemo_normalize(const char* text) { return rewrite(text); }
char* nemo_normalize_sentence(const char* text) { return rewrite(text); }
char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t span) {
    (void)span;
    return strcmp(text, "refuse") == 0 ? NULL : rewrite(text);
}
const char* nemo_version(void) { return "test-itn 1.0"; }
void nemo_add_rule(const char* spoken, const char* written) {
    (void)spoken;
    (void)written;
    ++rules;
}
int32_t nemo_remove_rule(const char* spoken) {
    (void)spoken;
    if (rules == 0) return 0;
    --rules;
    return 1;
}
void nemo_clear_rules(void) { rules = 0; }
uint32_t nemo_rule_count(void) { return rules; }

const char* test_itn_last_input(void) { return lastInput; }
int test_itn_released(void) { return released; }
