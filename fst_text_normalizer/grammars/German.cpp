// The German grammars: cardinals written as one word, ordinals with the
// ending a determiner or the noun's gender gives them, dates with the day
// as an ordinal, times with "Uhr", years after a word that announces one,
// decades, and street names.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "European.hpp"
#include "Languages.hpp"

namespace grammars {

namespace {

using namespace european;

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
    if (n == 100) return "hundertste";  // "der hundertste", as one says it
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

// ---- German ordinals after a determiner -----------------------------------
//
// "3." alone may be a number ending a sentence ("Es waren 3. Dann ..."), so a
// German ordinal is read only where nothing else fits: after a determiner
// (an article, a contraction of preposition and article, a demonstrative,
// "jeder", or an inflected "ein" or possessive) and before a word that goes
// on the noun phrase, or as the day of a date. The determiner fixes the
// weak or mixed ending, which the ordinal token carries as its
// morphosyntactic features:
// - "e" after der, die, das, dieser, diese, dieses, jener, jene, jenes,
//   jeder, jede, jedes, eine and the possessives in -e (meine ...), and after
//   the contractions with "das" (ans, aufs, ins, fürs, ums, durchs): the
//   singular nominative and the accusative of feminine and neuter nouns;
// - "en" after den, dem, des, diesen, diesem, jenen, jenem, jeden, jedem,
//   einen, einem, einer, eines, the possessives in -en, -em, -er and -es,
//   the contractions with "dem" and "der" (am, im, vom, zum, beim, zur), and
//   "der" after a preposition that takes the dative or genitive ("in der
//   3. Klasse" is the dative feminine).
// "die" reads as singular and "dieses", "jedes" and "jenes" as nominative or
// accusative, their usual use. Bare "ein" (and "mein" ...) is left out: its
// ending (-er or -es) follows the noun's gender, which the grammar does not
// know. The next word must start with a letter and, when capitalised, not
// be a word that opens a sentence but never follows an ordinal (a pronoun,
// an article, a conjunction, a sentence adverb): "Wir nehmen die 3. Dann
// ..." keeps its number and full stop. Two ordinals joined by "und",
// "oder" or "bis" share the determiner: "vom 3. bis 5. Mai".

struct GermanDeterminers {
    std::vector<std::string> weakE, weakEn, prepositionDer;
};

GermanDeterminers germanDeterminers() {
    GermanDeterminers d;
    d.weakE = {"der", "die", "das", "dieser", "diese", "dieses", "jener", "jene", "jenes", "jeder", "jede", "jedes",
               "eine", "ans", "aufs", "ins", "f\xC3\xBCrs", "ums", "durchs"};
    d.weakEn = {"den", "dem", "des", "diesen", "diesem", "jenen", "jenem", "jeden", "jedem", "einen", "einem",
                "einer", "eines", "am", "im", "vom", "zum", "beim", "zur"};
    for (const std::string stem : {"mein", "dein", "sein", "ihr", "unser", "eur"}) {
        d.weakE.push_back(stem + "e");
        for (const char* ending : {"en", "em", "er", "es"}) d.weakEn.push_back(stem + ending);
    }
    for (const std::string preposition :
         {"in", "an", "auf", "aus", "bei", "mit", "nach", "von", "vor", "seit", "hinter", "unter", "\xC3\xBC" "ber",
          "neben", "zwischen", "w\xC3\xA4hrend", "wegen", "trotz"}) {
        d.prepositionDer.push_back(preposition + " der");
    }
    for (auto* list : {&d.weakE, &d.weakEn, &d.prepositionDer}) {
        const auto count = list->size();
        for (std::size_t i = 0; i < count; ++i) list->push_back(capitalised((*list)[i]));
    }
    return d;
}

// Capitalised words that open a sentence but never follow an ordinal.
std::vector<std::string> germanSentenceOpeners() {
    return {"Ich", "Du", "Er", "Sie", "Es", "Wir", "Ihr", "Man", "Der", "Die", "Das", "Den", "Dem", "Des", "Ein",
            "Eine", "Einen", "Einem", "Einer", "Eines", "Dies", "Diese", "Dieser", "Dieses", "Und", "Oder", "Aber",
            "Doch", "Denn", "Dann", "Danach", "Daher", "Darum", "Deshalb", "Also", "So", "Da", "Dort", "Hier",
            "Heute", "Jetzt", "Nun", "Noch", "Auch", "Nur", "Schon", "Trotzdem", "Au\xC3\x9F" "erdem", "Zudem",
            "Sp\xC3\xA4ter", "Damals", "Wenn", "Als", "Weil", "Ob", "Wie", "Was", "Wer", "Wo", "Warum", "Ja",
            "Nein", "In", "Im", "Am", "An", "Auf", "Aus", "Bei", "Mit", "Nach", "Von", "Vom", "Zum", "Zur",
            "F\xC3\xBCr", "\xC3\x9C" "ber", "Unter", "Vor", "Seit", "Ab", "Bis", "Um", "Gegen", "Ohne", "Durch"};
}

// ("3. Klasse" -> "dritte"), -chen, -um, -ment ... and a few common nouns
// neuter ("3. Mal" -> "drittes"), the rest masculine ("42. Geburtstag").
struct GermanGenderHints {
    std::vector<std::string> feminineEndings, neuterEndings, neuterNouns, masculineNouns;
};

GermanGenderHints germanGenderHints() {
    return {{"e", "ung", "heit", "keit", "schaft", "ion", "t\xC3\xA4t", "ik", "ei", "enz", "anz", "ur", "in"},
            {"chen", "lein", "um", "ment", "nis", "tum"},
            {"Mal", "Jahr", "Jahrhundert", "Jahrtausend", "Kapitel", "Buch", "Spiel", "Rennen", "Treffen", "Semester",
             "Quartal", "Programm", "Album", "Konzert", "Festival", "Tor", "Haus", "Kind", "Land", "Stockwerk",
             "Gebot", "Gesetz", "Heft", "Lied", "Werk", "Opfer", "Mitglied", "Level", "Match", "Turnier", "Finale"},
            {"K\xC3\xA4se", "Name", "Junge", "Gedanke", "Buchstabe", "Glaube", "Friede", "Wille", "Kunde", "Affe",
             "Deutsche", "Beamte", "Termin", "Gewinn", "Sinn", "Beginn", "Kamin", "Rubin", "Harlekin", "Pinguin"}};
}

std::string deYear(int y) {
    if (y >= 1100 && y <= 1999) {
        const int lo = y % 100;
        return deNumber(y / 100, false) + "hundert" + (lo ? deNumber(lo, true) : "");
    }
    const int t = y / 1000, r = y % 1000;
    return deNumber(t, false) + "tausend" + (r ? deNumber(r, true) : "");
}

std::vector<std::string> germanMonths() {
    return {"Januar", "Februar", "M\xC3\xA4rz", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
            "November", "Dezember"};
}

// The numbers an ordinal with a full stop is written with: zero, up to
// 999,999 (its thousands grouped or not), and whole millions ("1000000." ->
// "millionster").
Fst germanOrdinalDigits(const Written& w) {
    return optimize(unite({accept("0"), w.ordinalNumber,
                           concat({byteRange('1', '9'), repeat(w.digit, 0, 2), accept("000000")})}));
}

// Dates with the day as an ordinal ("3. Mai"), numeric dates, ordinals and
// dates after a determiner, years after a word that announces one, and
// ordinals before a noun whose gender gives the ending.
void dateForms(const Written& w, const DateParts& d) {
    const Fst dayField = concat({d.day, remove(".")});
    // 24.12.95 with the full stops only.
    d.forms->push_back(concat({d.numericDay, remove("."), d.numericMonth, remove("."), field("year", repeat(w.digit, 2))}));
    d.forms->push_back(concat({dayField, w.space, d.month}));
    d.forms->push_back(concat({dayField, w.space, d.month, w.space, d.year}));
    d.forms->push_back(concat({d.month, w.space, d.year}));
    // 24.12.2023 (or 24. 12. 2023) on its own; without the d.year only after a
    // determiner ("am 24.12."), where the full stops cannot end a sentence.
    const Fst gap = optional(w.space);
    const Fst numericTail = concat({gap, d.numericMonth, remove(".")});
    d.forms->push_back(concat({d.numericDay, remove("."), numericTail, gap, d.year}));
    // The day and month alone, each with its full stop: "3.5." -> "dritter Mai".
    d.forms->push_back(weighted(concat({d.numericDay, remove("."), d.numericMonth, remove(".")}), 0.5f));
    // After a determiner the ordinal takes its ending (see germanDeterminers): a
    // name token for the determiner, then the ordinal or the date. An ordinal
    // reads the following word as a name token of its own. A unit costs what
    // the words it keeps as names would cost, less 1.5: the number and its full
    // stop cost 2 more, and a unit must win even when it pays for punctuation
    // on both sides that plain words would swallow ("(am 3. Tag)"). So a date
    // stays cheaper than an ordinal before the d.month's name, and "in der"
    // takes another 1.5 off to beat "in" followed by a unit of "der".
    const auto determiners = germanDeterminers();
    // "Jh." after an ordinal is the century ("im 19. Jh.").
    const Fst century = stringMap({{"Jh.", "Jahrhundert"}, {"jh.", "Jahrhundert"}, {"Jhd.", "Jahrhundert"},
                                   {"Jhdt.", "Jahrhundert"}});
    const Fst follower = nameToken(difference(latinWord(), unite([] {
        std::vector<Fst> openers;
        for (const auto& word : germanSentenceOpeners()) openers.push_back(accept(word));
        return openers;
    }())));
    const Fst conjunction = nameToken(unite({accept("und"), accept("oder"), accept("bis")}));
    // After a determiner a Roman numeral with its full stop is an ordinal too ("im XX. Jahrhundert").
    const Fst ordinalDigits = optimize(unite({germanOrdinalDigits(w), stringMap(romanPairs())}));
    auto ordinalToken = [&](const std::string& ending) {
        return classToken("ordinal", concat({field("integer", ordinalDigits), remove("."),
                                             field("morphosyntactic_features", insert(ending))}), 0);
    };
    auto dateToken = [&](const std::string& ending) {
        const Fst features = field("morphosyntactic_features", insert(ending));
        const Fst named = concat({field("day", stringMap(d.days)), remove("."), features, w.space, d.month,
                                  optional(concat({w.space, d.year}))});
        const Fst numeric = concat({d.numericDay, remove("."), features, numericTail,
                                    optional(concat({gap, d.year}))});
        return classToken("date", unite({named, numeric}), 0);
    };
    const struct {
        const std::vector<std::string>* words;
        const char* ending;
        float headCost;
    } groups[] = {{&determiners.weakE, "e", wordCost - 1.5f}, {&determiners.weakEn, "en", wordCost - 1.5f},
                  {&determiners.prepositionDer, "en", 2 * wordCost - 3.0f}};
    // Two ordinals of a range share what follows: "1.–3. Mai" -> "erster bis dritter Mai".
    const Fst until = concat({rangeDash(), sayWord("bis")});
    // The genitive of the century after "des" and "eines" ("des 21. Jh." -> "des einundzwanzigsten Jahrhunderts").
    const Fst genitiveHead = concat({nameToken(anyWord({"des", "Des", "eines", "Eines"})), w.space});
    const Fst centuryOf = stringMap({{"Jh.", "Jahrhunderts"}, {"jh.", "Jahrhunderts"}, {"Jhd.", "Jahrhunderts"},
                                     {"Jhdt.", "Jahrhunderts"}});
    for (const auto& group : groups) {
        const Fst head = concat({nameToken(anyWord(*group.words)), w.space});
        const Fst first = ordinalToken(group.ending);
        const Fst coordinated = optional(weighted(unite({concat({first, w.space, conjunction, w.space}), concat({first, until})}), 0.1f));
        d.units->push_back(weighted(concat({head, coordinated, first, w.space, follower}),
                                           group.headCost + wordCost));
        // Before "Jh.", which costs as little as an abbreviation.
        d.units->push_back(weighted(concat({head, coordinated, first, w.space, nameToken(century)}),
                                    group.headCost + 2.0f));
        d.units->push_back(weighted(concat({head, coordinated, dateToken(group.ending)}),
                                           group.headCost));
        // At the end of the text the full stop is the ordinal's and the
        // sentence's after a determiner that asks for -en ("seit dem 2000." ->
        // "seit dem zweitausendsten."); after der, die, das it may be a
        // count or a name's number ("Wir nehmen die 3.").
        if (std::string(group.ending) == "en") {
            d.last->push_back(weighted(concat({head, coordinated, first, nameToken(insert("."))}), group.headCost + 1.0f));
        }
    }
    d.units->push_back(weighted(concat({genitiveHead, ordinalToken("en"), w.space, nameToken(centuryOf)}),
                                wordCost - 1.5f + 1.9f));
    // Without a determiner the days of a range take the strong ending: "2. bis 4. Juni".
    {
        auto dayOrdinal = [&](const std::string& ending) {
            return classToken("ordinal", concat({field("integer", stringMap(d.days)), remove("."),
                                                 field("morphosyntactic_features", insert(ending))}), 0);
        };
        const Fst word = concat({w.space, nameToken(unite({accept("bis"), accept("und")})), w.space});
        d.units->push_back(weighted(concat({dayOrdinal("er"), unite({until, word}), dateToken("er")}), 1.0f));
    }
    // "von 1914 bis 1918", "zwischen 1914 und 1918": both ends are years.
    {
        const Fst year = classToken("date", d.year, 0);
        d.units->push_back(weighted(concat({nameToken(anyWord({"von", "Von", "zwischen", "Zwischen"})), w.space, year, w.space,
                                            nameToken(anyWord({"bis", "und"})), w.space, year}),
                                    2 * wordCost - 3.0f));
    }
    // A d.year after a word that announces one: "im Jahr 1998", "seit 1998",
    // "im Sommer 1998", "im Mai 1998" read it as a d.year
    // ("neunzehnhundertachtundneunzig"), not as a count.
    std::vector<std::string> yearHeads = {"Jahr",   "Jahre",  "Jahres", "Jahrs",  "Anno",
                                          "anno",   "seit",   "Seit",   "Sommer", "Winter",
                                          "Herbst", "Fr\xC3\xBChjahr", "Fr\xC3\xBChling", "zwischen",
                                          "Zwischen", "um", "Um", "bis", "Bis", "Ende", "Anfang", "Mitte"};
    for (const auto& month : germanMonths()) yearHeads.push_back(month);
    d.units->push_back(weighted(
        concat({nameToken(anyWord(yearHeads)), w.space, classToken("date", d.year, 0)}), wordCost - 1.5f));
    // A number that could be a year and counts no noun (German nouns are
    // capitalised) is one: "1886 gegründet", "erschien 1999.". What joins
    // it to another number or a measure keeps the count ("1500 bis 2000").
    {
        const Fst lower = unite({byteRange('a', 'z'), concat({accept("\xC3"), byteRange(0xA0, 0xBF)})});
        const Fst counting = anyWord({"und", "oder", "bis", "mal", "pro", "je", "mehr", "weniger", "plus", "minus", "x",
                                      "von", "vor", "nach", "bzw.", "tausend", "hundert", "euro", "dollar", "st\xC3\xBC" "ck"});
        const Fst verb = optimize(difference(compose(concat({lower, star(byteRange(1, 255))}), latinWord()), counting));
        const Fst mark = nameToken(plus(anyOf(".,;:!?)")));
        const Fst year = classToken("date", d.year, 0);
        d.units->push_back(weighted(concat({year, w.space, nameToken(verb)}), wordCost - 0.5f));
        d.units->push_back(weighted(concat({year, mark}), 1.9f));
    }
    // Without a determiner the ordinal takes the strong ending of the
    // noun after it ("42. Geburtstag" -> "zweiundvierzigster Geburtstag",
    // "3. Klasse" -> "dritte", "3. Mal" -> "drittes"); the noun is a
    // capitalised word that does not open a sentence and is no d.month.
    {
        const auto hints = germanGenderHints();
        const Fst anyText = star(byteRange(1, 255));
        const Fst upper = unite({byteRange('A', 'Z'), accept("\xC3\x84"), accept("\xC3\x96"), accept("\xC3\x9C")});
        auto endingIn = [&](const std::vector<std::string>& endings) {
            return optimize(concat({anyText, anyWord(endings)}));
        };
        const Fst noun = optimize(difference(compose(concat({upper, anyText}), latinWord()),
                                             unite({anyWord(germanSentenceOpeners()), anyWord(germanMonths())})));
        const Fst neuter = optimize(unite({compose(noun, endingIn(hints.neuterEndings)),
                                           compose(noun, anyWord(hints.neuterNouns))}));
        const Fst feminine = optimize(difference(
            difference(compose(noun, endingIn(hints.feminineEndings)), anyWord(hints.masculineNouns)), neuter));
        const Fst masculine = optimize(difference(difference(noun, feminine), neuter));
        for (const auto& [ending, nouns] : {std::pair<const char*, const Fst*>{"er", &masculine},
                                            {"e", &feminine}, {"es", &neuter}}) {
            // Cheaper than the number, its full stop and the noun as they stand,
            // also when a mark follows the noun ("3. Klasse.").
            d.units->push_back(weighted(concat({ordinalToken(ending), w.space, nameToken(*nouns)}),
                                               wordCost + 0.5f));
        }
        // "2. Jh." -> "zweites Jahrhundert".
        d.units->push_back(weighted(concat({ordinalToken("es"), w.space,
                                            nameToken(century)}),
                                    2.5f));
        // One before a noun takes the noun's gender: "1 Frage" -> "eine Frage", "1 Tag" -> "ein Tag".
        for (const auto& [article, nouns] : {std::pair<const char*, const Fst*>{"ein", &masculine},
                                             {"eine", &feminine}, {"ein", &neuter}}) {
            d.units->push_back(weighted(concat({remove("1"), sayWord(article), w.space, nameToken(*nouns)}),
                                        wordCost - 0.5f));
        }
    }
}

// A number with a full stop that is the whole text (a heading, a list's
// item, an answer) is an ordinal: "3." -> "dritter".
Fst wholeText(const Written& w) {
    const Fst spaces = removeOutput(star(whitespace()));
    return concat({spaces, classToken("ordinal", concat({field("integer", germanOrdinalDigits(w)),
                                                          remove("."), field("morphosyntactic_features", insert("er"))}), 0),
                   spaces});
}

// (030) 1234-5678, 030 12345678, 0171/1234567.
Fst nationalTelephone(const Written& w, const Fst& separator) {
    auto group = [&](int lo, int hi) { return repeat(w.digit, lo, hi); };
    const Fst area = unite({concat({remove("("), accept("0"), group(1, 4), remove(")"), cross(optional(w.space), accept(" "))}),
                            concat({accept("0"), group(1, 4), separator})});
    return concat({area, group(3, 8), optional(concat({separator, group(1, 5)}))});
}

// Decades and the years of a decade: "80er" -> "achtziger", "1990er" ->
// "neunzehnhundertneunziger", "in den 80ern", "1990er-Jahre" -> "...
// Jahre", "'80er", and a range of them ("1950er–70er" -> "... bis
// siebziger"); street names: "Hauptstr." -> "Hauptstraße", "Marktpl." ->
// "Marktplatz".
void classes(const Written& w, std::vector<Fst>& classes) {
    Pairs decades;
    for (int n = 10; n <= 90; n += 10) decades.emplace_back(std::to_string(n), deWords(n));
    for (int y = 1000; y <= 2090; y += 10) decades.emplace_back(std::to_string(y), deYear(y));
    const Fst years = anyWord({"Jahre", "Jahren", "Jahres", "Jahrs"});
    const Fst decade = concat({optional(remove("'")), stringMap(decades), accept("er"), optional(accept("n")),
                               optional(concat({cross("-", " "), years}))});
    const Fst dash = cross(unite({accept("-"), accept("\xE2\x80\x93"), accept("/")}), accept(" bis "));
    classes.push_back(weighted(nameToken(concat({decade, optional(concat({dash, decade}))})), 1.0f));
    // An ordinal written with its ending in letters: "5te", "am 5ten", "21ster", "mit dem 7tem".
    classes.push_back(classToken("ordinal", concat({field("integer", germanOrdinalDigits(w)),
                                                    removeOutput(unite({accept("t"), accept("st")})),
                                                    field("morphosyntactic_features", anyWord({"e", "en", "er", "es", "em"}))}),
                                 1.0f));
    // A whole number and a fraction are said as one: "1 1/2" -> "ein ein halb"
    // (eineinhalb), "2 1/4" -> "zwei ein Viertel".
    {
        const Fst fraction = plainToken("fraction", concat({field("numerator", concat({byteRange('1', '9'), repeat(w.digit, 0, 2)})),
                                                            remove("/"),
                                                            field("denominator", difference(concat({byteRange('1', '9'), repeat(w.digit, 0, 5)}),
                                                                                            accept("1")))}));
        const Fst vulgar = plainToken("fraction", stringMap(vulgarFractionFields()));
        const Fst whole = unite({concat({remove("1"), sayWord("ein")}),
                                 plainToken("cardinal", field("integer", w.notOneNumber))});
        classes.push_back(weighted(concat({whole, unite({concat({w.space, fraction}), concat({optional(w.space), vulgar})})}), 0.9f));
    }
    // Ranges of years and of clock times: "1914–1918" -> "neunzehnhundertvierzehn
    // bis neunzehnhundertachtzehn", "1914-18", "14:00-16:00 Uhr" -> "vierzehn
    // Uhr bis sechzehn Uhr".
    {
        const Fst year = plainToken("date", field("year", concat({accept("1"), byteRange('1', '9'), repeat(w.digit, 2)})));
        const Fst until = unite({year, plainToken("date", field("year", concat({accept("20"), repeat(w.digit, 2)}))),
                                 plainToken("cardinal", field("integer", concat({byteRange('1', '9'), w.digit})))});
        classes.push_back(weighted(rangeOf(year, sayWord("bis"), until), 0.9f));
        Pairs hours;
        for (int h = 0; h <= 24; ++h) {
            hours.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours.emplace_back("0" + std::to_string(h), std::to_string(h));
        }
        const Fst time = plainToken("time", concat({field("hours", stringMap(hours)), remove(":"),
                                                    field("minutes", concat({byteRange('0', '5'), w.digit}))}));
        const Fst suffix = optional(concat({optional(w.space), removeOutput(anyWord({"Uhr", "uhr"}))}));
        classes.push_back(weighted(rangeOf(concat({time, suffix}), sayWord("bis"), concat({time, suffix})), 0.9f));
        // A time written with a full stop after a word that announces one: "um 14.30" -> "um vierzehn Uhr dreißig".
        const Fst dotted = classToken("time", concat({field("hours", stringMap(hours)), remove("."),
                                                      field("minutes", concat({byteRange('0', '5'), w.digit}))}), 0);
        classes.push_back(weighted(concat({nameToken(anyWord({"um", "Um", "gegen", "Gegen", "ab", "Ab", "bis", "Bis", "von", "Von"})),
                                           w.space, dotted}),
                                   wordCost - 1.5f));
    }
    // A ruler's or a pope's number after the name, with its full stop:
    // "Ludwig XIV." -> "Ludwig der Vierzehnte", "Elisabeth II." -> "Elisabeth
    // die Zweite". The words that count parts of a work keep their numeral
    // ("Teil II.").
    {
        const std::vector<std::string> queens = {
            "Elisabeth", "Elizabeth", "Maria", "Katharina", "Victoria", "Viktoria", "Isabella", "Isabel", "Margarethe",
            "Margarete", "Margrethe", "Christina", "Kristina", "Anna", "Johanna", "Juliana", "Beatrix", "Wilhelmina",
            "Luise", "Louise", "Sophie", "Mathilde", "Adelheid", "Eleonore", "Amalie", "Charlotte", "Karoline", "Caroline"};
        const std::vector<std::string> counted = {
            "Teil", "Band", "Kapitel", "Akt", "Abschnitt", "Buch", "Folge", "Staffel", "Klasse", "Stufe", "Phase", "Typ",
            "Artikel", "Absatz", "Anhang", "Tafel", "Abbildung", "Tabelle", "Liga", "Division", "Runde", "Gruppe", "Zone",
            "Kategorie", "Paragraph", "Szene", "Heft", "Jahrgang", "Bd", "Tl", "Kap", "Abs", "Art", "Nr"};
        const Fst upper = unite({byteRange('A', 'Z'), accept("\xC3\x84"), accept("\xC3\x96"), accept("\xC3\x9C")});
        const Fst name = optimize(difference(compose(concat({upper, star(byteRange(1, 255))}), latinWord()),
                                             unite({anyWord(germanSentenceOpeners()), anyWord(germanMonths()), anyWord(counted)})));
        const Fst queen = anyWord(queens);
        const Fst king = optimize(difference(name, queen));
        Pairs his, hers;
        for (int n = 1; n <= 39; ++n) {
            his.emplace_back(romanNumeral(n) + ".", "der " + capitalised(deOrdinal(n)));
            hers.emplace_back(romanNumeral(n) + ".", "die " + capitalised(deOrdinal(n)));
        }
        classes.push_back(weighted(unite({concat({nameToken(king), w.space, nameToken(stringMap(his))}),
                                          concat({nameToken(queen), w.space, nameToken(stringMap(hers))})}),
                                   2 * wordCost - 1.0f));
    }
    // A range of weekdays: "Mo.–Fr.", "Mo-Fr" -> "Montag bis Freitag".
    {
        Pairs days;
        const char* const names[][2] = {{"Mo", "Montag"}, {"Di", "Dienstag"}, {"Mi", "Mittwoch"}, {"Do", "Donnerstag"},
                                        {"Fr", "Freitag"}, {"Sa", "Samstag"}, {"So", "Sonntag"}};
        for (const auto& day : names) {
            days.emplace_back(day[0], day[1]);
            days.emplace_back(std::string(day[0]) + ".", day[1]);
        }
        const Fst day = nameToken(stringMap(days));
        classes.push_back(weighted(rangeOf(day, sayWord("bis"), day), 1.0f));
    }
    // One of a scale in the singular: "1 Mio." -> "eine Million".
    classes.push_back(weighted(nameToken(stringMap({{"1 Mio.", "eine Million"}, {"1 Mrd.", "eine Milliarde"}})), 1.0f));
    // A number and a capital or two after a hyphen: "133-A" -> "einhundertdreiunddreißig A".
    classes.push_back(weighted(concat({plainToken("cardinal", field("integer", w.number)), remove("-"),
                                       nameToken(repeat(byteRange('A', 'Z'), 1, 2))}), 1.5f));
    const Fst streetWords = stringMap({{"str.", "stra\xC3\x9F" "e"}, {"Str.", "Stra\xC3\x9F" "e"}, {"pl.", "platz"}});
    classes.push_back(weighted(nameToken(concat({latinWord(), streetWords})), 1.0f));
}

// Ordinals by the ending the classifier gave them.
Fst ordinalReader(const Spoken&) {
    Pairs ordinals;
    for (int n = 1; n <= 100; ++n) {
        ordinals.emplace_back(std::to_string(n) + "m", deOrdinal(n));
        ordinals.emplace_back(std::to_string(n) + "f", deOrdinal(n));
    }
    return readField("integer", stringMap(ordinals));
}

void readers(const Spoken& s, std::vector<Fst>& readers, Fst& dateBody) {
    // An ordinal or a day after a determiner: the stem and the ending it was given.
    // Above 999 the thousands are spelled as in a cardinal, then the stem of
    // the rest ("eintausendste", "zweitausenddritte").
    Pairs stems, dayStems;
    for (int n = 1; n <= 999; ++n) {
        auto stem = deOrdinal(n);
        stem.pop_back();
        stems.emplace_back(std::to_string(n), stem);
        if (n <= 31) dayStems.emplace_back(std::to_string(n), stem);
    }
    stems.emplace_back("0", "nullt");
    const Fst stemsBelow1000 = stringMap(stems);
    // Whole thousands and millions say no "ein" ("tausendste", "millionste").
    const Fst stemsFrom1000 = unite({
        cross("1000", "tausendst"),
        compose(difference(plus(byteRange('0', '9')), accept("1000")),
                concat({leadMap([](int n) { return deNumber(n, false) + "tausend"; }),
                        unite({cross("000", "st"), groupMap([&](int n) {
                                   auto stem = deOrdinal(n);
                                   stem.pop_back();
                                   return stem;
                               }, "", false)})})),
        concat({leadMap([](int n) { return n == 1 ? std::string("million") : deNumber(n, false) + "million"; }),
                cross("000000", "st")})});
    const Fst ending = readField("morphosyntactic_features", anyWord({"e", "en", "er", "es", "em"}));
    readers.push_back(readClass("ordinal", concat({readField("integer", unite({stemsBelow1000, stemsFrom1000})), ending})));
    // A year on its own, after a word that announces it.
    dateBody = dateBody | s.year;
    dateBody = dateBody | concat({readField("day", stringMap(dayStems)), ending, insert(" "), s.month,
                                  optional(concat({insert(" "), s.year}))});
}

}  // namespace

LanguageGrammars buildGerman() {
    Vocabulary de;
    de.code = "de";
    de.spelling = {deWords,
                   // Before a noun or a scale one is "ein", but after the hundreds "eins"
                   // ("dreihunderteins Milliarden").
                   [](int n) { return n == 1 ? std::string("ein") : n % 100 == 1 ? deWords(n) : deNumber(n, false); },
                   [](int n) { return deNumber(n, false) + "tausend"; },
                   {{"eine Million ", " Millionen "}, {"eine Milliarde ", " Milliarden "}, {"eine Billion ", " Billionen "},
                    {"eine Billiarde ", " Billiarden "}},
                   "",
                   deYear,
                   "minus",
                   "Komma",
                   "null"};
    de.months = germanMonths();
    // Thousands grouped with full stops, spaces or (narrow) no-break spaces.
    de.groupSeparators = {".", " ", "\xC2\xA0", "\xE2\x80\xAF"};
    de.centJoiner = " und ";
    de.minorAfterMajor = true;
    de.percent = " Prozent";
    auto deHour = [](int h) { return (h == 1 ? std::string("ein") : deWords(h)) + " Uhr"; };
    de.time = [deHour](int h, int m) { return m == 0 ? deHour(h) : deHour(h) + " " + deWords(m); };
    // With seconds each part takes its unit: "sieben Stunden fünf Minuten und neun Sekunden".
    auto counted = [](int n, const std::string& one, const std::string& many) {
        return n == 1 ? "eine " + one : deWords(n) + " " + many;
    };
    de.timeLong = [counted](int h, int m) { return counted(h, "Stunde", "Stunden") + " " + counted(m, "Minute", "Minuten"); };
    de.seconds = [counted](int sec) { return " und " + counted(sec, "Sekunde", "Sekunden"); };
    de.zeroSecondsSaid = true;
    de.day = [](int day) { return deOrdinal(day) + "r"; };
    de.feminine = [](int n) { return n == 1 ? std::string("eine") : deWords(n); };
    de.per = "pro";
    de.rangeWord = "bis";
    de.zoneNames = {{"mez", "m e z"}, {"mesz", "m e s z"}};
    de.dimensionBy = "mal";
    de.times = "mal";
    de.divided = "geteilt durch";
    de.equals = "gleich";
    de.ratio = "zu";
    de.power = "hoch";
    // "3/4 l" -> "drei Viertel Liter".
    de.unitOfFraction = [](const Unit& unit) { return unit.one; };
    de.units = {
        {{"mV"}, "Millivolt", "Millivolt"}, {{"ft"}, "Fuß", "Fuß"}, {{"mph"}, "Meile pro Stunde", "Meilen pro Stunde", true},
        {{"mm"}, "Millimeter", "Millimeter"}, {{"cm"}, "Zentimeter", "Zentimeter"}, {{"m"}, "Meter", "Meter"},
        {{"km"}, "Kilometer", "Kilometer"}, {{"mg"}, "Milligramm", "Milligramm"}, {{"g"}, "Gramm", "Gramm"},
        {{"kg"}, "Kilogramm", "Kilogramm"}, {{"t"}, "Tonne", "Tonnen", true},
        {{"ml"}, "Milliliter", "Milliliter"}, {{"cl"}, "Zentiliter", "Zentiliter"}, {{"l", "L"}, "Liter", "Liter"},
        {{"h", "Std."}, "Stunde", "Stunden", true}, {{"min", "Min."}, "Minute", "Minuten", true},
        {{"s", "Sek."}, "Sekunde", "Sekunden", true}, {{"ms"}, "Millisekunde", "Millisekunden", true},
        {{"km/h"}, "Kilometer pro Stunde", "Kilometer pro Stunde"}, {{"m/s"}, "Meter pro Sekunde", "Meter pro Sekunde"},
        {{"m/s\xC2\xB2", "m/s2"}, "Meter pro Quadratsekunde", "Meter pro Quadratsekunde"},
        {{"U/min"}, "Umdrehung pro Minute", "Umdrehungen pro Minute", true},
        {degreeSymbols('C'), "Grad Celsius", "Grad Celsius"}, {degreeSymbols('F'), "Grad Fahrenheit", "Grad Fahrenheit"}, {{"°", "º"}, "Grad", "Grad"},
        {{"qm"}, "Quadratmeter", "Quadratmeter"}, {{"ccm"}, "Kubikzentimeter", "Kubikzentimeter"},
        {{"ha"}, "Hektar", "Hektar"}, {{"W"}, "Watt", "Watt"}, {{"kW"}, "Kilowatt", "Kilowatt"},
        {{"kWh"}, "Kilowattstunde", "Kilowattstunden", true}, {{"V"}, "Volt", "Volt"}, {{"Hz"}, "Hertz", "Hertz"},
        {{"MB"}, "Megabyte", "Megabyte"}, {{"GB"}, "Gigabyte", "Gigabyte"}, {{"kcal"}, "Kilokalorie", "Kilokalorien", true},
        {{"kB", "KB"}, "Kilobyte", "Kilobyte"}, {{"TB"}, "Terabyte", "Terabyte"}, {{"µm", "μm"}, "Mikrometer", "Mikrometer"},
        {{"nm"}, "Nanometer", "Nanometer"}, {{"dm"}, "Dezimeter", "Dezimeter"}, {{"dl"}, "Deziliter", "Deziliter"},
        {{"hl"}, "Hektoliter", "Hektoliter"}, {{"µg", "μg"}, "Mikrogramm", "Mikrogramm"},
        {{"kHz"}, "Kilohertz", "Kilohertz"}, {{"MHz"}, "Megahertz", "Megahertz"}, {{"GHz"}, "Gigahertz", "Gigahertz"},
        {{"mA"}, "Milliampere", "Milliampere"}, {{"kV"}, "Kilovolt", "Kilovolt"}, {{"MW"}, "Megawatt", "Megawatt"},
        {{"GW"}, "Gigawatt", "Gigawatt"}, {{"Wh"}, "Wattstunde", "Wattstunden", true},
        {{"mAh"}, "Milliamperestunde", "Milliamperestunden", true}, {{"PS"}, "Pferdestärke", "Pferdestärken", true},
        {{"hPa"}, "Hektopascal", "Hektopascal"}, {{"bar"}, "Bar", "Bar"}, {{"dB"}, "Dezibel", "Dezibel"},
        {{"mi"}, "Meile", "Meilen", true}, {{"yd"}, "Yard", "Yards"}, {{"lb", "lbs"}, "Pfund", "Pfund"},
        {{"oz"}, "Unze", "Unzen", true}, {{"Nm"}, "Newtonmeter", "Newtonmeter"}, {{"kJ"}, "Kilojoule", "Kilojoule"},
        {{"Mbit/s"}, "Megabit pro Sekunde", "Megabit pro Sekunde"}, {{"ct"}, "Cent", "Cent"}, {{"‰"}, "Promille", "Promille"},
    };
    // Squares and cubes of the lengths: "m²", "m2", "cm³", "cm3".
    for (const auto& [written, name] : std::vector<std::pair<std::string, std::string>>{
             {"mm", "millimeter"}, {"cm", "zentimeter"}, {"dm", "dezimeter"}, {"m", "meter"}, {"km", "kilometer"},
             {"ft", "fu\xC3\x9F"}}) {
        de.units.push_back({poweredSymbols(written, 2), "Quadrat" + name, "Quadrat" + name});
        de.units.push_back({poweredSymbols(written, 3), "Kubik" + name, "Kubik" + name});
    }
    de.currencies = {
        {{"\xE2\x82\xAC", "EUR", "Euro"}, "Euro", "Euro", "Cent", "Cent"},
        {{"$", "USD", "US$", "Dollar"}, "Dollar", "Dollar", "Cent", "Cent"},
        {{"\xC2\xA3", "GBP"}, "Pfund", "Pfund", "Penny", "Pence"},
        {{"\xC2\xA5", "JPY"}, "Yen", "Yen", "Sen", "Sen"},
        {{"CHF", "Fr."}, "Franken", "Franken", "Rappen", "Rappen"},
        {{"\xE2\x82\xB9", "INR"}, "Rupie", "Rupien", "Paisa", "Paise", true},
        {{"\xE2\x82\xA9", "KRW"}, "Won", "Won", "Jeon", "Jeon"},
        {{"R$", "BRL"}, "Real", "Reais", "Centavo", "Centavos"},
        {{"\xE2\x82\xBD", "RUB"}, "Rubel", "Rubel", "Kopeke", "Kopeken"},
        {{"CNY", "RMB"}, "Yuan", "Yuan", "Fen", "Fen"},
    };
    de.quantities = {{"Million", "Million"}, {"Millionen", "Millionen"}, {"Mio.", "Millionen"}, {"Mio", "Millionen"},
                     {"Milliarde", "Milliarde"}, {"Milliarden", "Milliarden"}, {"Mrd.", "Milliarden"}, {"Mrd", "Milliarden"},
                     {"Billion", "Billion"}, {"Billionen", "Billionen"}, {"Tausend", "Tausend"}, {"Tsd.", "Tausend"}};
    de.quantityGlue = " ";
    de.at = "at";
    de.dot = "punkt";
    de.slash = "Schrägstrich";
    de.colon = "Doppelpunkt";
    de.dash = "Bindestrich";
    de.underscore = "Unterstrich";
    de.plusSign = "plus";
    de.addressMarks = {{"|", "senkrechter Strich"}, {"^", "Zirkumflex"}, {"~", "Tilde"}, {"=", "gleich"},
                       {"?", "Fragezeichen"}, {"&", "und"}, {"%", "Prozent"}, {"#", "Raute"}};
    de.extension = "Durchwahl";
    de.symbolNames = {{"\xE2\x82\xA9", "Won"}, {"\xE2\x82\xBD", "Rubel"}, {"±", "plus minus"}, {"≈", "ungefähr"}, {"§", "Paragraf"}, {"‰", "Promille"}, {"@", "at"}, {"=", "gleich"}, {"+", "plus"}, {"*", "mal"}, {"%", "Prozent"}, {"$", "Dollar"},
                      {"€", "Euro"}, {"£", "Pfund"}, {"¥", "Yen"}, {"₹", "Rupien"}, {"°", "Grad"}, {"×", "mal"},
                      {"÷", "geteilt durch"}, {"∕", "durch"}, {"∗", "mal"}, {"∙", "mal"}, {"⋅", "mal"},
                      {"≦", "kleiner gleich"}, {"≧", "größer gleich"}, {"<", "kleiner als"}, {">", "größer als"},
                      {"^", "hoch"}, {"#", "Raute"}, {"&", "und"}};
    // The days of the week; in lower case some are words ("so.").
    // (Their ranges, "Mo.–Fr.", are read among the classes.)
    de.beforeNumbers = {{"S.", "Seite", "Seiten"}, {"Nr.", "Nummer", "Nummern"}, {"Bd.", "Band", "Bände"},
                        {"Kap.", "Kapitel", "Kapitel"}, {"Abs.", "Absatz", "Absätze"}};
    de.exactAbbreviations = {{"Mo.", "Montag"}, {"Di.", "Dienstag"}, {"Mi.", "Mittwoch"}, {"Do.", "Donnerstag"},
                             {"Sa.", "Samstag"}};
    de.abbreviations = {{"Dr.", "Doktor"}, {"Mr.", "Mister"}, {"Mrs.", "Misses"}, {"Prof.", "Professor"}, {"Nr.", "Nummer"}, {"z. B.", "zum Beispiel"},
                        {"z.B.", "zum Beispiel"}, {"usw.", "und so weiter"}, {"bzw.", "beziehungsweise"},
                        {"ca.", "circa"}, {"Str.", "Straße"}, {"d. h.", "das heißt"}, {"d.h.", "das heißt"},
                        {"u. a.", "unter anderem"}, {"u.a.", "unter anderem"}, {"Hr.", "Herr"}, {"Hrn.", "Herrn"},
                        {"Fr.", "Frau"}, {"evtl.", "eventuell"}, {"ggf.", "gegebenenfalls"}, {"inkl.", "inklusive"},
                        {"vgl.", "vergleiche"}, {"Tel.", "Telefon"}, {"Jh.", "Jahrhundert"}, {"Abb.", "Abbildung"},
                        {"Kap.", "Kapitel"}, {"St.", "Sankt"}, {"geb.", "geboren"}, {"bzgl.", "bezüglich"},
                        {"zzgl.", "zuzüglich"}, {"u. Ä.", "und Ähnliches"}, {"o. Ä.", "oder Ähnliches"},
                        {"Mio.", "Millionen"}, {"Mrd.", "Milliarden"}, {"Dipl.-Ing.", "Diplomingenieur"},
                        {"Dres.", "Doktoren"}, {"Ms.", "Miss"}, {"Frl.", "Fräulein"}, {"Hrsg.", "Herausgeber"},
                        {"Hbf.", "Hauptbahnhof"}, {"Bhf.", "Bahnhof"}, {"Pl.", "Platz"}, {"Ing.", "Ingenieur"},
                        {"Dipl.", "Diplom"}, {"Mag.", "Magister"}, {"Tsd.", "Tausend"}, {"Jhd.", "Jahrhundert"},
                        {"Jhdt.", "Jahrhundert"}, {"Mr", "Mister"}, {"Mrs", "Misses"}, {"Dr", "Doktor"},
                        {"Prof", "Professor"}, {"Abs.", "Absatz"}, {"Art.", "Artikel"}, {"Bd.", "Band"},
                        {"Fa.", "Firma"},
                        {"gegr.", "gegründet"}, {"gest.", "gestorben"}, {"max.", "maximal"},
                        {"v. Chr.", "vor Christus"}, {"v.Chr.", "vor Christus"}, {"n. Chr.", "nach Christus"},
                        {"n.Chr.", "nach Christus"}, {"etc.", "et cetera"}, {"sog.", "sogenannte"}, {"bspw.", "beispielsweise"},
                        {"MwSt.", "Mehrwertsteuer"}, {"Mwst.", "Mehrwertsteuer"}, {"Gebr.", "Gebrüder"}, {"Fam.", "Familie"},
                        {"Abt.", "Abteilung"}, {"z. T.", "zum Teil"}, {"i. d. R.", "in der Regel"}, {"u. U.", "unter Umständen"},
                        {"s. o.", "siehe oben"}, {"s. u.", "siehe unten"}, {"v. a.", "vor allem"}, {"o. g.", "oben genannt"},
                        {"Bsp.", "Beispiel"}, {"Tab.", "Tabelle"}, {"exkl.", "exklusive"}, {"ggü.", "gegenüber"},
                        {"allg.", "allgemein"}, {"Jhs.", "Jahrhunderts"}, {"zzt.", "zurzeit"}, {"min.", "mindestens"}};
    de.timeSuffixes = {"Uhr", "uhr"};
    de.denominator = [](int d, bool plural) {
        if (d == 2) return std::string(plural ? "halbe" : "halb");
        if (d == 100) return std::string("Hundertstel");
        if (d == 1000) return std::string("Tausendstel");
        if (d > 1000) return d % 1000 ? std::string() : capitalised(deNumber(d / 1000, false) + "tausendstel");
        std::string stem = deOrdinal(d);
        stem += 'l';
        return capitalised(stem);
    };
    de.fractionAnd = " und ";
    de.fractionOver = "durch";
    de.oneHalf = "ein halb";
    de.monthAbbreviations = {{"Jan.", "Januar"}, {"Feb.", "Februar"}, {"Febr.", "Februar"}, {"Mär.", "März"},
                             {"Apr.", "April"}, {"Jun.", "Juni"}, {"Jul.", "Juli"}, {"Aug.", "August"},
                             {"Sep.", "September"}, {"Sept.", "September"}, {"Okt.", "Oktober"},
                             {"Nov.", "November"}, {"Dez.", "Dezember"},
                             // The English short names, also written in German texts.
                             {"Mar.", "März"}, {"Mrz.", "März"}, {"Oct.", "Oktober"}, {"Dec.", "Dezember"}};
    de.nationalTelephone = nationalTelephone;
    de.dateForms = dateForms;
    de.wholeText = wholeText;
    de.classes = classes;
    de.ordinalReader = ordinalReader;
    de.readers = readers;
    return build(de);
}
}  // namespace grammars
