// The French, Spanish and German grammars: cardinals with each language's
// compounds and agreement, ordinals, decimals with a decimal comma, money in
// euros, 24-hour times and dates with month names. Classes keep digits; the
// verbalizer spells them.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Languages.hpp"

namespace grammars {

namespace {

struct Spelling {
    std::function<std::string(int)> words;           // 0..999 on their own
    std::function<std::string(int)> beforeNoun;      // 1..999 before a noun or "thousand" (apocope)
    std::function<std::string(int)> thousands;       // 1..999 thousands, with the word
    std::function<std::string(int)> millions;        // 1..999 millions, with the word
    std::string joiner;                              // between a scale and what follows
    std::function<std::string(int)> ordinal;         // 1..100
    std::function<std::string(int)> year;            // 1000..2099
    std::string minus, comma, zero;
};

// ---- Spanish ---------------------------------------------------------------

std::string esWords(int n) {
    static const char* const small[] = {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho",
                                        "nueve", "diez", "once", "doce", "trece", "catorce", "quince", "dieciséis",
                                        "diecisiete", "dieciocho", "diecinueve", "veinte", "veintiuno", "veintidós",
                                        "veintitrés", "veinticuatro", "veinticinco", "veintiséis", "veintisiete",
                                        "veintiocho", "veintinueve"};
    static const char* const tens[] = {"", "", "", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta",
                                       "ochenta", "noventa"};
    static const char* const hundreds[] = {"", "ciento", "doscientos", "trescientos", "cuatrocientos", "quinientos",
                                           "seiscientos", "setecientos", "ochocientos", "novecientos"};
    if (n == 100) return "cien";
    std::string out;
    if (n >= 100) {
        out = hundreds[n / 100];
        n %= 100;
        if (n == 0) return out;
        out += " ";
    }
    if (n < 30) return out + small[n];
    out += tens[n / 10];
    if (n % 10) out += std::string(" y ") + small[n % 10];
    return out;
}

std::string esApocope(int n) {
    std::string w = esWords(n);
    if (w.size() >= 3 && w.compare(w.size() - 3, 3, "uno") == 0) {
        w = w.substr(0, w.size() - 3) + (w == "veintiuno" ? "ún" : "un");
        if (w == "veintiún") return w;
    }
    return w;
}

std::string esOrdinal(int n) {
    static const char* const first[] = {"", "primero", "segundo", "tercero", "cuarto", "quinto", "sexto", "séptimo",
                                        "octavo", "noveno", "décimo", "undécimo", "duodécimo", "decimotercero",
                                        "decimocuarto", "decimoquinto", "decimosexto", "decimoséptimo",
                                        "decimoctavo", "decimonoveno", "vigésimo"};
    return n <= 20 ? first[n] : "";
}

// ---- French ----------------------------------------------------------------

std::string frUnder100(int n) {
    static const char* const small[] = {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit",
                                        "neuf", "dix", "onze", "douze", "treize", "quatorze", "quinze", "seize",
                                        "dix-sept", "dix-huit", "dix-neuf"};
    static const char* const tens[] = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};
    if (n < 20) return small[n];
    if (n < 70) {
        std::string t = tens[n / 10];
        if (n % 10 == 0) return t;
        if (n % 10 == 1) return t + " et un";
        return t + "-" + small[n % 10];
    }
    if (n < 80) {
        if (n == 71) return "soixante et onze";
        return "soixante-" + std::string(small[n - 60]);
    }
    if (n == 80) return "quatre-vingts";
    return "quatre-vingt-" + std::string(small[n - 80]);
}

std::string frWords(int n) {
    if (n < 100) return frUnder100(n);
    const int h = n / 100, rest = n % 100;
    std::string out = h == 1 ? "cent" : frUnder100(h) + " cent";
    if (rest == 0) return h == 1 ? out : out + "s";
    return out + " " + frUnder100(rest);
}

// Before "mille" and nouns the plural s of vingts and cents goes.
std::string frBeforeThousand(int n) {
    std::string w = frWords(n);
    for (const char* plural : {"vingts", "cents"}) {
        const std::string p = plural;
        if (w.size() >= p.size() && w.compare(w.size() - p.size(), p.size(), p) == 0) w.pop_back();
    }
    return w;
}

std::string frOrdinal(int n) {
    if (n == 1) return "premier";
    std::string w = frWords(n);
    if (w.back() == 's') w.pop_back();
    if (w.size() >= 4 && w.compare(w.size() - 4, 4, "cinq") == 0) return w + "uième";
    if (w.size() >= 4 && w.compare(w.size() - 4, 4, "neuf") == 0) return w.substr(0, w.size() - 1) + "vième";
    if (w.back() == 'e') w.pop_back();
    return w + "ième";
}

// ---- German ----------------------------------------------------------------

std::string deUnder100(int n, bool alone) {
    static const char* const small[] = {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht",
                                        "neun", "zehn", "elf", "zwölf", "dreizehn", "vierzehn", "fünfzehn",
                                        "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
    static const char* const tens[] = {"", "", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig",
                                       "achtzig", "neunzig"};
    if (n == 1) return alone ? "eins" : "ein";
    if (n < 20) return small[n];
    std::string t = tens[n / 10];
    if (n % 10 == 0) return t;
    const std::string unit = n % 10 == 1 ? "ein" : small[n % 10];
    return unit + "und" + t;
}

std::string deNumber(int n, bool alone) {
    if (n < 100) return deUnder100(n, alone);
    const int h = n / 100, rest = n % 100;
    std::string out = deUnder100(h, false) + "hundert";
    if (rest) out += deUnder100(rest, alone);
    return out;
}

std::string deWords(int n) { return deNumber(n, true); }

std::string deOrdinal(int n) {
    if (n == 1) return "erste";
    if (n == 3) return "dritte";
    if (n == 7) return "siebte";
    if (n == 8) return "achte";
    std::string w = deWords(n);
    if (n % 100 < 20 && n % 100 != 0) {
        const int last = n % 100;
        const std::string tail = last == 1 ? "erste" : last == 3 ? "dritte" : last == 7 ? "siebte" : last == 8 ? "achte" : "";
        if (!tail.empty()) {
            const std::string base = n >= 100 ? deUnder100(n / 100, false) + "hundert" : "";
            return base + tail;
        }
        return w + "te";
    }
    return w + "ste";
}

// Three digits 000..999 to spoken text through `spell`, nothing for 000.
Fst groupMap(const std::function<std::string(int)>& spell, const std::string& before, bool zeroToNothing) {
    Pairs pairs;
    for (int n = 0; n < 1000; ++n) {
        char three[4];
        std::snprintf(three, sizeof three, "%03d", n);
        if (n == 0) {
            if (zeroToNothing) pairs.emplace_back(three, "");
            continue;
        }
        pairs.emplace_back(three, before + spell(n));
    }
    return stringMap(pairs);
}

Fst leadMap(const std::function<std::string(int)>& spell) {
    Pairs pairs;
    for (int n = 1; n < 1000; ++n) pairs.emplace_back(std::to_string(n), spell(n));
    return stringMap(pairs);
}

// Digits without a leading zero (up to 999,999,999) to words; `last`
// spells the final group (so that it may agree with a noun).
Fst cardinalWords(const Spelling& s, const std::function<std::string(int)>& last) {
    const Fst zero = cross("0", s.zero);
    const Fst upTo999 = leadMap(last);
    const Fst rest = groupMap(last, s.joiner, true);
    const Fst thousandsLead = leadMap(s.thousands);
    const Fst thousandsGroup = groupMap(s.thousands, s.joiner, true);
    const Fst millionsLead = leadMap(s.millions);
    return optimize(unite({zero, upTo999, concat({thousandsLead, rest}), concat({millionsLead, thousandsGroup, rest})}));
}

Fst digitNames(const Spelling& s) {
    Pairs pairs;
    for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), d == 0 ? s.zero : s.words(d));
    const Fst one = stringMap(pairs);
    return optimize(one + star(insert(" ") + one));
}

struct Vocabulary {
    std::string code;
    Spelling spelling;
    std::vector<std::string> months;                  // lower case as written
    std::vector<std::string> groupSeparators;         // "." or " "
    std::vector<std::pair<std::string, int>> ordinalSuffixes;  // written suffix, gender (0 m, 1 f)
    std::string euroOne, euroMany, centOne, centMany, centJoiner;
    std::function<std::string(int, int)> time;       // hours, minutes
    std::function<std::string(const std::string& day, const std::string& month, const std::string& year)> date;
};

LanguageGrammars build(const Vocabulary& lang) {
    const Spelling& s = lang.spelling;
    const Fst space = removeOutput(plus(anyOf(" ")));
    const Fst digit1 = byteRange('0', '9');
    const Fst digits = plus(digit1);
    std::vector<Fst> separators;
    for (const auto& sep : lang.groupSeparators) separators.push_back(remove(sep));
    const Fst groupSep = optimize(unite(separators));
    const Fst number = optimize(unite({accept("0"), concat({byteRange('1', '9'), repeat(digit1, 0, 8)}),
                                       concat({byteRange('1', '9'), repeat(digit1, 0, 2),
                                               repeat(concat({groupSep, repeat(digit1, 3)}), 1, 2)})}));
    const Fst sign = optional(field("negative", accept("-")));
    std::vector<Fst> classes;
    classes.push_back(classToken("cardinal", sign + field("integer", number), 1.0f));
    classes.push_back(classToken("cardinal", field("integer", digits), 3.0f));
    classes.push_back(classToken("decimal", sign + concat({field("integer_part", number), remove(","),
                                                            field("fractional_part", digits)}), 1.0f));
    // Ordinals: the number and its written suffix.
    {
        Pairs pairs;
        for (int n = 1; n <= 100; ++n) {
            if (s.ordinal(n).empty()) continue;
            for (const auto& [suffix, gender] : lang.ordinalSuffixes) {
                if (lang.code == "fr" && ((n == 1) != (suffix == "er" || suffix == "re" || suffix == "ère"))) continue;
                pairs.emplace_back(std::to_string(n) + suffix, std::to_string(n) + (gender ? "f" : "m"));
            }
        }
        if (!pairs.empty()) classes.push_back(classToken("ordinal", field("integer", stringMap(pairs)), 1.0f));
    }
    // Money in euros.
    {
        const Fst euro = removeOutput(unite({accept("\xE2\x82\xAC"), accept("EUR")}));
        const Fst cents = optimize(repeat(digit1, 2) | concat({digit1, insert("0")}));
        const Fst amount = concat({field("integer_part", number), optional(concat({remove(","), field("fractional_part", cents)}))});
        const Fst gap = optional(space);
        classes.push_back(classToken("money", concat({amount, gap, euro, field("currency_maj", insert("euro"))}), 1.0f));
        classes.push_back(classToken("money", concat({euro, gap, amount, field("currency_maj", insert("euro"))}), 1.0f));
    }
    // Times: 14:30, and 14h30 or 14 h 30 in French.
    {
        Pairs hours;
        for (int h = 0; h <= 23; ++h) {
            hours.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours.emplace_back("0" + std::to_string(h), std::to_string(h));
        }
        const Fst minutes = field("minutes", concat({byteRange('0', '5'), digit1}));
        const Fst hour = field("hours", stringMap(hours));
        classes.push_back(classToken("time", concat({hour, remove(":"), minutes}), 1.0f));
        if (lang.code == "fr") {
            const Fst h = removeOutput(unite({accept("h"), accept(" h "), accept(" h")}));
            classes.push_back(classToken("time", concat({hour, h, optional(minutes)}), 1.0f));
        }
    }
    // Dates with month names.
    {
        Pairs monthNames, days, years;
        for (std::size_t m = 0; m < lang.months.size(); ++m) {
            std::string capital = lang.months[m];
            const auto first = static_cast<unsigned char>(capital[0]);
            if (first < 0x80) capital[0] = static_cast<char>(std::toupper(first));
            monthNames.emplace_back(lang.months[m], lang.months[m]);
            if (capital != lang.months[m]) monthNames.emplace_back(capital, lang.months[m]);
        }
        for (int d = 1; d <= 31; ++d) {
            const std::string written = std::to_string(d);
            days.emplace_back(written, written);
            if (lang.code == "fr" && d == 1) days.emplace_back("1er", "1");
            if (lang.code == "es" && d == 1) days.emplace_back("1º", "1");
        }
        for (int y = 1000; y <= 2099; ++y) years.emplace_back(std::to_string(y), std::to_string(y));
        const Fst month = field("month", stringMap(monthNames));
        const Fst year = field("year", stringMap(years));
        Fst dayField = field("day", stringMap(days));
        std::vector<Fst> forms;
        if (lang.code == "es") {
            const Fst de = concat({space, removeOutput(accept("de")), space});
            forms = {concat({dayField, de, month}), concat({dayField, de, month, de, year})};
        } else if (lang.code == "de") {
            dayField = concat({dayField, remove(".")});
            forms = {concat({dayField, space, month}), concat({dayField, space, month, space, year})};
            // After a preposition with the dative article the day is dative: "am 5. Mai" (am fünften Mai).
            const Fst preposition = field("preposition", stringMap({{"am", "am"}, {"Am", "Am"}, {"vom", "vom"},
                                                                    {"Vom", "Vom"}, {"zum", "zum"}, {"bis zum", "bis zum"},
                                                                    {"seit dem", "seit dem"}, {"ab dem", "ab dem"}}));
            forms.push_back(concat({preposition, space, dayField, space, month, optional(concat({space, year}))}));
        } else {
            forms = {concat({dayField, space, month}), concat({dayField, space, month, space, year})};
        }
        classes.push_back(classToken("date", unite(forms), 0.8f));
    }

    LanguageGrammars g;
    g.classify = sentence(unite(classes), {});

    // The verbalizer.
    {
        const Fst sp = insert(" ");
        const Fst v = copyWords();
        auto opt = [](const Fst& f) { return optional(f); };
        const Fst cardinal = cardinalWords(s, s.words);
        const Fst cardinalNoun = cardinalWords(s, s.beforeNoun);
        const Fst spelled = digitNames(s);
        const Fst integer = optimize(cardinal | weighted(spelled, 5.0f));
        const Fst negative = opt(readField("negative", cross("-", s.minus)) + sp);
        const Fst cardinalBody = concat({negative, readField("integer", integer)});
        const Fst decimalBody = concat({negative, readField("integer_part", cardinal), insert(" " + s.comma + " "),
                                        readField("fractional_part", spelled)});
        Pairs ordinals;
        for (int n = 1; n <= 100; ++n) {
            const auto w = s.ordinal(n);
            if (w.empty()) continue;
            ordinals.emplace_back(std::to_string(n) + "m", w);
            std::string f = w;
            if (lang.code == "es" && f.back() == 'o') f.back() = 'a';
            if (lang.code == "fr" && n == 1) f = "première";
            ordinals.emplace_back(std::to_string(n) + "f", f);
        }
        const Fst ordinalBody = readField("integer", stringMap(ordinals));
        const Fst notOne = optimize(difference(plus(byteRange('0', '9')), accept("1")));
        const Fst manyNoun = compose(notOne, cardinalNoun);
        Pairs centWords;
        for (int c = 2; c <= 99; ++c) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", c);
            centWords.emplace_back(two, s.beforeNoun(c) + " " + lang.centMany);
        }
        const Fst cents = optimize(unite({cross("01", s.beforeNoun(1) + " " + lang.centOne), stringMap(centWords)}));
        const Fst major = unite({readField("integer_part", cross("1", s.beforeNoun(1) + " " + lang.euroOne)),
                                 concat({readField("integer_part", manyNoun), insert(" " + lang.euroMany)})});
        const Fst currency = readField("currency_maj", remove("euro"));
        const Fst moneyBody = unite({concat({major, opt(readField("fractional_part", remove("00"))), currency}),
                                     concat({major, insert(lang.centJoiner), readField("fractional_part", cents), currency}),
                                     weighted(concat({readField("integer_part", remove("0")), readField("fractional_part", cents),
                                                      currency}), -1.0f)});
        std::vector<Fst> timeReaders;
        for (int h = 0; h <= 23; ++h) {
            Pairs minuteWords;
            for (int m = 0; m <= 59; ++m) {
                char two[3];
                std::snprintf(two, sizeof two, "%02d", m);
                minuteWords.emplace_back(two, lang.time(h, m));
            }
            timeReaders.push_back(concat({readField("hours", remove(std::to_string(h))),
                                          unite({readField("minutes", stringMap(minuteWords)), insert(lang.time(h, 0))})}));
        }
        const Fst times = optimize(unite(timeReaders));
        Pairs dayWords, yearWords;
        for (int d = 1; d <= 31; ++d) dayWords.emplace_back(std::to_string(d), lang.date(std::to_string(d), "", ""));
        for (int y = 1000; y <= 2099; ++y) yearWords.emplace_back(std::to_string(y), s.year(y));
        const Fst day = readField("day", stringMap(dayWords));
        const Fst month = readField("month", v);
        const Fst year = readField("year", stringMap(yearWords));
        const std::string monthGlue = lang.code == "es" ? " de " : " ";
        Fst dateBody = concat({day, insert(monthGlue), month, opt(concat({insert(monthGlue), year}))});
        if (lang.code == "de") {
            Pairs dativeDays;
            for (int d = 1; d <= 31; ++d) dativeDays.emplace_back(std::to_string(d), deOrdinal(d) + "n");
            dateBody = dateBody | concat({readField("preposition", v), insert(" "), readField("day", stringMap(dativeDays)),
                                          insert(" "), month, opt(concat({insert(" "), year}))});
        }
        std::vector<Fst> readers = {readClass("cardinal", cardinalBody), readClass("decimal", decimalBody),
                                    readClass("ordinal", ordinalBody), readClass("money", moneyBody),
                                    readClass("time", times), readClass("date", dateBody)};
        for (auto& r : readers) r = optimize(r);
        g.verbalize = verbalizer(unite(readers));
    }
    return g;
}

}  // namespace

LanguageGrammars buildSpanish() {
    Vocabulary es;
    es.code = "es";
    es.spelling = {esWords,
                   esApocope,
                   [](int n) { return n == 1 ? std::string("mil") : esApocope(n) + " mil"; },
                   [](int n) { return n == 1 ? std::string("un millón") : esApocope(n) + " millones"; },
                   " ",
                   esOrdinal,
                   [](int y) {
                       const int t = y / 1000, r = y % 1000;
                       std::string out = t == 1 ? "mil" : esApocope(t) + " mil";
                       return r ? out + " " + esWords(r) : out;
                   },
                   "menos",
                   "coma",
                   "cero"};
    es.months = {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
                 "octubre", "noviembre", "diciembre"};
    es.groupSeparators = {"."};
    es.ordinalSuffixes = {{"º", 0}, {".º", 0}, {"ª", 1}, {".ª", 1}, {"o", 0}, {"a", 1}};
    es.euroOne = "euro";
    es.euroMany = "euros";
    es.centOne = "céntimo";
    es.centMany = "céntimos";
    es.centJoiner = " con ";
    es.time = [](int h, int m) {
        const std::string hour = h == 1 ? "una" : esWords(h);
        return m == 0 ? hour + " en punto" : hour + " y " + esWords(m);
    };
    es.date = [](const std::string& day, const std::string&, const std::string&) {
        return day == "1" ? std::string("uno") : esWords(std::stoi(day));
    };
    return build(es);
}

LanguageGrammars buildFrench() {
    Vocabulary fr;
    fr.code = "fr";
    fr.spelling = {frWords,
                   frBeforeThousand,
                   [](int n) { return n == 1 ? std::string("mille") : frBeforeThousand(n) + " mille"; },
                   [](int n) { return n == 1 ? std::string("un million") : frWords(n) + " millions"; },
                   " ",
                   frOrdinal,
                   [](int y) {
                       const int t = y / 1000, r = y % 1000;
                       std::string out = t == 1 ? "mille" : frBeforeThousand(t) + " mille";
                       return r ? out + " " + frWords(r) : out;
                   },
                   "moins",
                   "virgule",
                   "zéro"};
    fr.months = {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre",
                 "octobre", "novembre", "décembre"};
    fr.groupSeparators = {" ", "\xE2\x80\xAF", "."};
    fr.ordinalSuffixes = {{"er", 0}, {"re", 1}, {"ère", 1}, {"e", 0}, {"ème", 0}, {"eme", 0}};
    fr.euroOne = "euro";
    fr.euroMany = "euros";
    fr.centOne = "centime";
    fr.centMany = "centimes";
    fr.centJoiner = " ";
    fr.time = [](int h, int m) {
        const std::string hour = h == 1 ? "une heure" : h == 21 ? "vingt et une heures" : frWords(h) + " heures";
        return m == 0 ? hour : hour + " " + frWords(m);
    };
    fr.date = [](const std::string& day, const std::string&, const std::string&) {
        return day == "1" ? std::string("premier") : frWords(std::stoi(day));
    };
    return build(fr);
}

LanguageGrammars buildGerman() {
    Vocabulary de;
    de.code = "de";
    de.spelling = {deWords,
                   [](int n) { return n == 1 ? std::string("ein") : deNumber(n, false); },
                   [](int n) { return deNumber(n, false) + "tausend"; },
                   [](int n) { return n == 1 ? std::string("eine Million ") : deNumber(n, false) + " Millionen "; },
                   "",
                   deOrdinal,
                   [](int y) {
                       if (y >= 1100 && y <= 1999) {
                           const int lo = y % 100;
                           return deNumber(y / 100, false) + "hundert" + (lo ? deNumber(lo, true) : "");
                       }
                       const int t = y / 1000, r = y % 1000;
                       return deNumber(t, false) + "tausend" + (r ? deNumber(r, true) : "");
                   },
                   "minus",
                   "Komma",
                   "null"};
    de.months = {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
                 "November", "Dezember"};
    de.groupSeparators = {"."};
    de.ordinalSuffixes = {};
    de.euroOne = "Euro";
    de.euroMany = "Euro";
    de.centOne = "Cent";
    de.centMany = "Cent";
    de.centJoiner = " ";
    de.time = [](int h, int m) {
        const std::string hour = (h == 1 ? std::string("ein") : deWords(h)) + " Uhr";
        return m == 0 ? hour : hour + " " + deWords(m);
    };
    de.date = [](const std::string& day, const std::string&, const std::string&) {
        return deOrdinal(std::stoi(day)) + "r";
    };
    return build(de);
}

}  // namespace grammars
