// The Spanish grammars: numbers that agree with the noun they count
// ("veintiún años", "doscientas personas"), ordinals by written suffix in
// the three forms, 12-hour times, dates with "de", fractions with -avo and
// Roman numerals after names.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "European.hpp"
#include "Languages.hpp"

namespace grammars {

namespace {

using namespace european;

// Builds the Spanish grammars in two directions that meet in tagged fields. The written side
// (ordinalForms, timeForms, dateForms, nationalTelephone, classes) recognises text and emits
// tokens whose fields hold digits plus a gender or form letter; the spoken side (ordinalReader,
// readers) consumes those letters and picks the matching words. Both rest on small spelling
// functions, of which esWords, for 0 to 999 only, is the base; loops tabulate many of them into
// string maps. buildSpanish puts the functions and word lists into one Vocabulary and hands it to
// build(). A letter changed on one side must be changed on the other.
std::string esWords(int n) {
    // Zero to twenty-nine are single words with irregular joins and accents, so they are listed
    // whole. Only from thirty on is a number put together from its ten and its unit.
    static const char* const small[] = {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho",
                                        "nueve", "diez", "once", "doce", "trece", "catorce", "quince", "dieciséis",
                                        "diecisiete", "dieciocho", "diecinueve", "veinte", "veintiuno", "veintidós",
                                        "veintitrés", "veinticuatro", "veinticinco", "veintiséis", "veintisiete",
                                        "veintiocho", "veintinueve"};
    // The first three entries are never read, because a value under 30 has already returned from
    // the table of small numbers.
    static const char* const tens[] = {"", "", "", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta",
                                       "ochenta", "noventa"};
    static const char* const hundreds[] = {"", "ciento", "doscientos", "trescientos", "cuatrocientos", "quinientos",
                                           "seiscientos", "setecientos", "ochocientos", "novecientos"};
    // Exactly one hundred is "cien"; the table's "ciento" serves 101 to 199, as in "ciento uno".
    // The test has to come before the hundreds are split off.
    if (n == 100) return "cien";
    std::string out;
    if (n >= 100) {
        out = hundreds[n / 100];
        n %= 100;
        // A round hundred ends here, before the space is added. Without this return, 300 would go
        // on to the small numbers and come out as "trescientos cero".
        if (n == 0) return out;
        out += " ";
    }
    if (n < 30) return out + small[n];
    // The text so far already ends in a space if there were hundreds. 245 gives "doscientos ",
    // then "cuarenta", then " y cinco"; 240 has no unit and stops at "doscientos cuarenta".
    out += tens[n / 10];
    if (n % 10) out += std::string(" y ") + small[n % 10];
    return out;
}

std::string esApocope(int n) {
    std::string w = esWords(n);
    // This test must stand before the one for "uno", which "veintiuno" also ends in: there only
    // the o would go, leaving "veintiun" without its accent. Cutting three letters leaves
    // "veinti", to which "ún" is added.
    if (endsWith(w, "veintiuno")) return w.substr(0, w.size() - 3) + "ún";
    // Covers one itself and the compounds written apart: 31 goes from "treinta y uno" to "treinta
    // y un", 101 to "ciento un". Numbers with another ending pass unchanged.
    if (endsWith(w, "uno")) w.replace(w.size() - 1, 1, "");
    return w;
}

// The feminine forms before a feminine noun: "una", "veintiuna",
// "doscientas" ... ("21 casas", "200 personas").
std::string esFeminine(const std::string& masculine) {
    std::string w = masculine;
    // The pattern begins after the varying stem, so it finds "doscientos" as well as "quinientos".
    // "ciento" has no s and is left alone, as it has no feminine. The replacement no longer
    // matches, which ends the loop.
    for (std::size_t at; (at = w.find("ientos")) != std::string::npos;) w.replace(at, 6, "ientas");
    // Only a full "uno" at the end becomes "una". Text that has already been shortened to "un" is
    // left as it is, and the feminine thousands in buildSpanish count on that.
    if (w.size() >= 3 && w.compare(w.size() - 3, 3, "uno") == 0) w.replace(w.size() - 1, 1, "a");
    return w;
}

// ---- Ordinals and fractions of any size ----------------------------------

// Spanish ordinals 1..9999 in the masculine ("vigésimo primero"); the
// eleventh is "undécimo", or "decimoprimero" where `longEleventh` (the form
// that is shortened before a noun: "decimoprimer").
std::string esOrdinalWords(int n, bool longEleventh = false) {
    // The word is put together from the left: thousands, hundreds, then what is left below one
    // hundred. Index 0 in each table is a filler, as a part that is zero is not added; n = 0
    // therefore gives an empty string.
    static const char* const units[] = {"", "primero", "segundo", "tercero", "cuarto", "quinto", "sexto",
                                        "séptimo", "octavo", "noveno"};
    static const char* const tens[] = {"", "décimo", "vigésimo", "trigésimo", "cuadragésimo", "quincuagésimo",
                                       "sexagésimo", "septuagésimo", "octogésimo", "nonagésimo"};
    static const char* const hundreds[] = {"", "centésimo", "ducentésimo", "tricentésimo", "cuadringentésimo",
                                           "quingentésimo", "sexcentésimo", "septingentésimo", "octingentésimo",
                                           "noningentésimo"};
    std::string out;
    // Puts a space before each word but the first, so that a missing part leaves no double or
    // leading space.
    auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
    if (n >= 1000) {
        // The count is written onto "milésimo" without a space, in its shortened form: 2000 is
        // "dosmilésimo", 21000 "veintiúnmilésimo". esWords' tables limit the count to 999. One
        // thousand takes no count at all.
        add(n / 1000 == 1 ? std::string("milésimo") : esApocope(n / 1000) + "milésimo");
        n %= 1000;
    }
    if (n >= 100) {
        add(hundreds[n / 100]);
        n %= 100;
    }
    // The tens before twenty and the twenties join their unit:
    // "decimotercero", "vigesimoprimero", one o of two ("vigesimoctavo").
    if (n == 11) {
        // Both words are right for eleven, but only "decimoprimero" ends in "primero", which is
        // what esOrdinalApocope looks for. Before a noun the caller therefore has to ask for the
        // long form.
        add(longEleventh ? "decimoprimero" : "undécimo");
    } else if (n == 28) {
        // Needs its own branch ahead of the twenties: joining "vigesimo" and "octavo" there would
        // double the o. Eighteen has its own branch below for the same reason.
        add("vigesimoctavo");
    } else if (n > 20 && n < 30) {
        // The joined form loses the accent of "vigésimo", so the prefix is spelled out here and
        // not taken from the table of tens. 23 gives "vigesimotercero"; 20 itself is not in this
        // range and keeps the accented word.
        add(std::string("vigesimo") + units[n - 20]);
    } else if (n == 12) {
        add("duodécimo");
    } else if (n == 18) {
        add("decimoctavo");
    } else if (n > 12 && n < 20) {
        add(std::string("decimo") + units[n - 10]);
    } else {
        // Left for 1 to 10, 20 and everything from 30 up, where ten and unit stay two words: 45 is
        // "cuadragésimo quinto". After a round hundred or thousand n is 0 and neither line adds
        // anything.
        if (n >= 10) add(tens[n / 10]);
        if (n % 10) add(units[n % 10]);
    }
    return out;
}

// Every word of a Spanish ordinal agrees: "vigésima primera", and the
// count of thousands too ("quinientasmilésima").
std::string esOrdinalFeminine(std::string w) {
    for (std::size_t at = 0; at < w.size(); ++at) {
        // Only an o at the end of a word changes, so the inner ones of "decimotercero" survive and
        // it becomes "decimotercera". Going byte by byte is sound in UTF-8, since no byte of an
        // accented letter equals a plain o or a space.
        if (w[at] == 'o' && (at + 1 == w.size() || w[at + 1] == ' ')) w[at] = 'a';
    }
    // The search is for the feminine spelling, so it finds the thousands only after the loop above
    // has changed their last letter.
    const std::size_t thousand = w.find("mil\xC3\xA9sima");
    if (thousand != std::string::npos) {
        // Only hundreds in front of the thousands are counts that agree. The replacement is as
        // long as what it replaces, so the position found for the thousands stays valid while the
        // loop runs.
        for (std::size_t at; (at = w.find("ientos")) != std::string::npos && at < thousand;) w.replace(at, 6, "ientas");
    }
    return w;
}

// Before a masculine noun "primero" and "tercero" lose their o ("el 1.er día").
std::string esOrdinalApocope(std::string w) {
    for (const std::string full : {"primero", "tercero"}) {
        // Works on the end of the whole text, so compounds are shortened too: "decimotercero"
        // becomes "decimotercer" and "vigesimoprimero" becomes "vigesimoprimer". After one removal
        // the other ending cannot match, so at most one letter goes.
        if (w.size() >= full.size() && w.compare(w.size() - full.size(), full.size(), full) == 0) w.pop_back();
    }
    return w;
}

// The Spanish denominator: "medio", "tercio" ... "décimo", then the cardinal
// with -avo ("onceavo", "treintavo"), "centésimo", "milésimo".
std::string esDenominator(int d, bool plural) {
    // Two to ten have words of their own and are indexed by the denominator itself, with fillers
    // for 0 and 1, which have none.
    static const char* const named[] = {"", "", "medio", "tercio", "cuarto", "quinto", "sexto", "séptimo",
                                        "octavo", "noveno", "décimo"};
    std::string w;
    if (d <= 10) {
        w = named[d];
    } else if (d < 100) {
        // The cardinal as one word: "veintiunavo", "cuarentaiunavo".
        w = esWords(d);
        // Joins ten and unit with an i: "cuarenta y dos" becomes "cuarentaidos".
        for (std::size_t at; (at = w.find(" y ")) != std::string::npos;) w.replace(at, 3, "i");
        // The stress moves to "-avo", so the accent on the cardinal's last syllable has to go:
        // "veintidós" gives "veintidosavo", "dieciséis" gives "dieciseisavo". "uno" loses its o
        // for the same join, as in "veintiunavo".
        for (const auto& [accented, plain] : Pairs{{"séis", "seis"}, {"dós", "dos"}, {"trés", "tres"}, {"uno", "un"}}) {
            if (endsWith(w, accented)) w.replace(w.size() - accented.size(), accented.size(), plain);
        }
        // The tens from thirty to ninety end in the a that "-avo" begins with; dropping it gives
        // "treintavo" and not "treintaavo". "veinte" and "once" end in e and keep it.
        if (w.back() == 'a') w.pop_back();
        w += "avo";
    } else if (d % 100 == 0 && (d < 1000 || (d % 1000 == 0 && d < 1000000))) {
        w = esOrdinalWords(d);  // "centésimo", "ducentésimo", "dosmilésimo"
    } else {
        // The empty string says that there is no single word for this denominator, as for 125 or
        // 1500. It is returned before the plural is formed, so it can never come back as a lone
        // "s".
        return "";
    }
    return plural ? w + "s" : w;
}


// The minutes after the hour: "y cinco", "y cuarto", "y media", "y cuarenta".
std::string esMinutes(int m) {
    // The text brings its own leading space and is empty on the hour, so callers append it
    // straight to the hour. Minutes keep the full "uno": 21 gives " y veintiuno".
    return m == 0 ? "" : m == 15 ? " y cuarto" : m == 30 ? " y media" : " y " + esWords(m);
}

// An American numbered street's ordinal in English, 1 to 199 ("5th" -> "fifth").
std::string englishOrdinal(int n) {
    static const char* const firsts[] = {"", "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth",
                                         "ninth", "tenth", "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth",
                                         "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
    static const char* const tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
    static const char* const tenths[] = {"", "", "twentieth", "thirtieth", "fortieth", "fiftieth", "sixtieth",
                                         "seventieth", "eightieth", "ninetieth"};
    const std::string hundred = n >= 100 ? "one hundred" : "";
    // Only the last word of an English ordinal takes the ordinal form. 121 leaves 21, which is
    // "twenty" and "first" after "one hundred"; 130 leaves 30, which comes whole from the tenths
    // as "thirtieth".
    const int rest = n % 100;
    // In the range 1 to 199 this happens for 100 alone. It must return here, because the table of
    // firsts holds an empty string at 0.
    if (rest == 0) return "one hundredth";
    std::string said = rest < 20 ? firsts[rest] : rest % 10 == 0 ? tenths[rest / 10] : std::string(tens[rest / 10]) + " " + firsts[rest % 10];
    return hundred.empty() ? said : hundred + " " + said;
}

// The states' codes before a ZIP code.
Pairs usStates() {
    return {{"AL", "Alabama"}, {"AK", "Alaska"}, {"AZ", "Arizona"}, {"AR", "Arkansas"}, {"CA", "California"},
            {"CO", "Colorado"}, {"CT", "Connecticut"}, {"DE", "Delaware"}, {"FL", "Florida"}, {"GA", "Georgia"},
            {"HI", "Hawaii"}, {"ID", "Idaho"}, {"IL", "Illinois"}, {"IN", "Indiana"}, {"IA", "Iowa"}, {"KS", "Kansas"},
            {"KY", "Kentucky"}, {"LA", "Louisiana"}, {"ME", "Maine"}, {"MD", "Maryland"}, {"MA", "Massachusetts"},
            {"MI", "Michigan"}, {"MN", "Minnesota"}, {"MS", "Mississippi"}, {"MO", "Missouri"}, {"MT", "Montana"},
            {"NE", "Nebraska"}, {"NV", "Nevada"}, {"NH", "New Hampshire"}, {"NJ", "New Jersey"}, {"NM", "New Mexico"},
            {"NY", "New York"}, {"NC", "North Carolina"}, {"ND", "North Dakota"}, {"OH", "Ohio"}, {"OK", "Oklahoma"},
            {"OR", "Oregon"}, {"PA", "Pennsylvania"}, {"RI", "Rhode Island"}, {"SC", "South Carolina"},
            {"SD", "South Dakota"}, {"TN", "Tennessee"}, {"TX", "Texas"}, {"UT", "Utah"}, {"VT", "Vermont"},
            {"VA", "Virginia"}, {"WA", "Washington"}, {"WV", "West Virginia"}, {"WI", "Wisconsin"}, {"WY", "Wyoming"},
            {"DC", "District of Columbia"}};
}

// Millions, then thousands of millions ("mil millones"), billions (10^12)
// and trillions (10^18) in the long scale.
std::vector<Scale> esScales() {
    // One entry serves between all the others, since in the long scale each new name comes after
    // six digits, not three: 2 000 000 000 is "dos mil millones". The order of the list is
    // therefore the order of the groups, from the millions up.
    const Scale thousands{"mil", " mil", true};
    return {{"un millón", " millones"}, thousands, {"un billón", " billones"}, thousands,
            {"un trillón", " trillones"}, thousands};
}

// Ordinals by written suffix: masculine (º, o), feminine (ª, a) and the
// shortened masculine before a noun (er: "1.er piso" -> "primer piso").
// The suffix as the word's last two letters: "1ro", "1ra", "2do", "7mo".
Fst latinAmericanSuffixes() {
    Pairs pairs;
    for (int n = 1; n <= 999; ++n) {
        // The written suffix is taken from the spelled ordinal itself, so the two cannot drift
        // apart. Cutting two bytes cuts two letters, because all these ordinals end in plain ASCII
        // letters.
        const std::string masculine = esOrdinalWords(n), feminine = esOrdinalFeminine(masculine);
        // The output is the digits and a form letter, the same key that ordinalReader builds its
        // table with: "7mo" becomes "7m", which is read "séptimo".
        pairs.emplace_back(std::to_string(n) + masculine.substr(masculine.size() - 2), std::to_string(n) + "m");
        pairs.emplace_back(std::to_string(n) + feminine.substr(feminine.size() - 2), std::to_string(n) + "f");
    }
    return stringMap(pairs);
}

// Maps each written suffix to a form letter after the number. The letters are not the suffixes: a
// written "a" gives the form "f", while the form "a" stands for the shortened masculine, so "1.er"
// becomes "1a" and is read "primer". Suffixes may follow a full stop, which is swallowed with
// them.
std::vector<Fst> ordinalForms(const Written& w) {
    auto suffixed = [&](const std::vector<std::string>& written, const std::string& form) {
        return concat({w.ordinalNumber, cross(anyWord(written), accept(form))});
    };
    return {suffixed({"\xC2\xBA", ".\xC2\xBA", "o", "\xE1\xB5\x92", ".\xE1\xB5\x92"}, "m"),
            suffixed({"\xC2\xAA", ".\xC2\xAA", "a", "\xE1\xB5\x83", ".\xE1\xB5\x83"}, "f"),
            suffixed({"er", ".er", "\xE1\xB5\x89\xCA\xB3", ".\xE1\xB5\x89\xCA\xB3"}, "a"),
            latinAmericanSuffixes()};
}

// 12-hour times with their meridiem ("1:45 p. m.", "10 a. m."), hours and
// minutes with a full stop ("1.00"), and "2 h 30 min".
std::vector<Fst> timeForms(const Written& w, const Fst& hour, const Fst& minutes) {
    // Mapping each hour to itself makes an acceptor for 1 to 12 only, so "13 p. m." does not match
    // the form with a meridiem.
    Pairs hours12;
    for (int h = 1; h <= 12; ++h) hours12.emplace_back(std::to_string(h), std::to_string(h));
    // The spellings differ in spaces, capitals and a last full stop that may be missing, for
    // instance where the sentence ends. All are reduced to "am" or "pm", so nothing later has to
    // know them.
    const Fst meridiem = stringMap({{"a. m.", "am"}, {"a.m.", "am"}, {"a. m", "am"}, {"a.m", "am"},
                                    {"am", "am"}, {"AM", "am"}, {"p. m.", "pm"}, {"p.m.", "pm"},
                                    {"p. m", "pm"}, {"p.m", "pm"}, {"pm", "pm"}, {"PM", "pm"}});
    // The minutes and their mark are optional together, so "10 a. m." and "1:45 p. m." take the
    // same path. The colon or full stop is matched but not put out, as the fields already keep
    // hours and minutes apart.
    return {concat({field("hours", stringMap(hours12)), optional(concat({removeOutput(anyOf(":.")), minutes})),
                    optional(w.space), field("suffix", meridiem)}),
            concat({hour, remove("."), minutes}),
            concat({hour, remove(" h "), minutes, remove(" min")})};
}

// Mobile and fixed numbers: 612 345 678, 91 234 56 78.
Fst nationalTelephone(const Written& w, const Fst& separator) {
    auto group = [&](int n) { return repeat(w.digit, n); };
    // The three groupings of nine digits must begin with 6 to 9, which keeps other digit groups of
    // the same shape out of them. The forms with an area code have no such limit.
    const Fst lead = byteRange('6', '9');
    // In the American way: 123-123-5678, 123-456-789, (123) 123-5678.
    const Fst area = unite({concat({group(3), separator}), concat({remove("("), group(3), remove(")"), cross(optional(w.space), accept(" "))})});
    // And with an area code of two digits and groups of four: (55) 1234-5678.
    const Fst shortArea = concat({remove("("), repeat(w.digit, 2, 3), remove(")"), cross(optional(w.space), accept(" "))});
    // The first three alternatives are one nine-digit number grouped 3-3-3, 2-3-2-2 and 3-2-2-2.
    // The last two differ in the length of the area code and in how many digits may end the
    // number.
    return unite({concat({lead, group(2), separator, group(3), separator, group(3)}),
                  concat({lead, w.digit, separator, group(3), separator, group(2), separator, group(2)}),
                  concat({lead, group(2), separator, group(2), separator, group(2), separator, group(2)}),
                  concat({area, group(3), separator, unite({group(3), group(4)})}),
                  concat({shortArea, unite({group(3), group(4)}), separator, group(4)})});
}

// "5 de enero de 2024"; the "de" may be left out ("1 mayo"), the reading says it.
void dateForms(const Written& w, const DateParts& d) {
    // Used for both gaps of a date, and each decides for itself, so "5 de enero 2024" is accepted
    // as well. The word is matched without being put out, because the reading takes its " de "
    // from monthGlue.
    const Fst de = unite({concat({w.space, removeOutput(accept("de")), w.space}), w.space});
    d.forms->push_back(concat({d.day, de, d.month}));
    d.forms->push_back(concat({d.day, de, d.month, de, d.year}));
    d.forms->push_back(concat({d.month, de, d.year}));
    // The month first: "abril 30", "junio 11 2000".
    d.forms->push_back(concat({d.month, w.space, d.day, optional(concat({optional(remove(",")), w.space, d.year}))}));
}

// A number before a noun agrees with it ("veintiún años", "veintiuna
// casas", "doscientas personas", "un libro") and takes "de" after millions
// ("un millón de habitantes"). The noun's gender comes from its ending (-a,
// -ción, -dad ... are feminine, with the common exceptions) and a list of
// feminine nouns with other endings; words that cannot be the counted noun
// (articles, prepositions, conjunctions, pronouns, common verbs) leave the
// number as it is.
//
// Roman numerals after a name and with centuries: "Felipe VI" -> "Felipe
// sexto" (ordinals up to ten, then cardinals: "Alfonso XIII" -> "trece"),
// "siglo XXI" -> "siglo veintiuno".
void classes(const Written& w, std::vector<Fst>& classes) {
    // Spanish: a number before a noun agrees with it ("veintiún años", "veintiuna
    // casas", "doscientas personas", "un libro") and takes "de" after millions
    // ("un millón de habitantes"). The noun's gender comes from its ending (-a,
    // -ción, -dad ... are feminine, with the common exceptions) and a list of
    // feminine nouns with other endings; words that cannot be the counted noun
    // (articles, prepositions, conjunctions, pronouns, common verbs) leave the
    // number as it is.
        const Fst letters = latinWord();
        // Builds an acceptor for the words with one of the given endings. The endings are compared
        // as text, so singular and plural have to be listed separately.
        auto endingIn = [&](const std::vector<std::string>& endings) {
            std::vector<Fst> parts;
            for (const auto& ending : endings) parts.push_back(concat({letters, accept(ending)}));
            return optimize(unite(parts));
        };
        // A lower-case first letter is a to z or, in UTF-8, the byte C3 followed by A0 to BF,
        // which covers letters such as á and ñ. Capitalised words are left out here and handled by
        // the rules for names and addresses.
        const Fst lowerStart = concat({unite({byteRange('a', 'z'), concat({accept("\xC3"), byteRange(0xA0, 0xBF)})}),
                                       star(byteRange(0x01, 0xFF))});
        // Without this list the default gender would apply to these words too, and "21 y 22" would
        // begin with "veintiún y". Both the masculine and the feminine nouns are drawn from what
        // remains.
        const Fst notCounted = anyWord(
            {"y", "e", "o", "u", "ni", "de", "del", "a", "al", "en", "con", "por", "para", "sin", "sobre", "entre",
             "hasta", "desde", "hacia", "según", "contra", "tras", "que", "se", "no", "sí",
             "más", "menos", "muy", "ya", "también", "como", "cuando", "donde", "pero", "si",
             "el", "la", "los", "las", "lo", "un", "una", "unos", "unas", "me", "te", "le", "les", "nos", "mi",
             "tu", "su", "sus", "este", "esta", "estos", "estas", "ese", "esa", "eso", "esto", "es", "son",
             "está", "están", "era", "eran", "fue", "fueron", "será", "ha", "han",
             "hay", "había", "tiene", "tienen", "dice", "dicen", "hace", "hacen", "puede", "pueden",
             "va", "van", "sea", "aunque", "porque", "pues", "luego", "entonces", "antes", "después"});
        // The exceptions are taken away from the -a endings only; the other endings and the list
        // of whole words are added afterwards. A masculine noun in -a therefore belongs in the
        // exceptions, and a feminine one with an unusual ending, such as "mano", in the last list,
        // each with its plural.
        const Fst feminine = optimize(unite({
            difference(endingIn({"a", "as", "á"}),
                       anyWord({"día", "días", "mapa", "mapas", "problema", "problemas", "programa",
                              "programas", "sistema", "sistemas", "tema", "temas", "idioma", "idiomas", "clima",
                              "climas", "planeta", "planetas", "poema", "poemas", "drama", "dramas", "esquema",
                              "esquemas", "dilema", "dilemas", "sofá", "sofás", "poeta", "poetas",
                              "tranvía", "tranvías", "cometa", "cometas", "pijama", "pijamas"})),
            endingIn({"ción", "ciones", "sión", "siones", "dad", "dades", "tad", "tades", "tud",
                      "tudes", "umbre", "umbres", "itis", "sis"}),
            anyWord({"vez", "veces", "mujer", "mujeres", "noche", "noches", "calle", "calles", "clase", "clases",
                   "parte", "partes", "ley", "leyes", "flor", "flores", "imagen", "imágenes", "mano",
                   "manos", "foto", "fotos", "moto", "motos", "llave", "llaves", "fuente", "fuentes", "muerte",
                   "muertes", "gente", "nave", "naves", "red", "redes", "luz", "luces", "voz", "voces", "cruz",
                   "cruces", "nariz", "raíz", "raíces", "piel", "pieles", "cárcel",
                   "cárceles", "carne", "carnes", "nube", "nubes", "torre", "torres", "tarde", "tardes",
                   "serie", "series", "especie", "especies", "frase", "frases", "base", "bases", "fase", "fases",
                   "sal", "miel", "leche", "radio", "radios"}),
        }));
        const Fst noun = optimize(difference(compose(lowerStart, letters), notCounted));
        // Masculine is the default: whatever is not known to be feminine. Together with the next
        // line this splits the nouns into two sets without overlap, so a number before a given
        // noun gets one gender and not two.
        const Fst masculine = optimize(difference(noun, feminine));
        // Composing two acceptors keeps the words that both accept. This matters for "una" or
        // "esta", which end in -a but have already been excluded from the nouns.
        const Fst feminineNoun = optimize(compose(noun, feminine));
        // Up to the millions, as the reader of numbers before a noun goes.
        const Fst upToMillions = optimize(compose(w.number, repeat(w.digit, 1, 9)));
        for (const auto& [gender, nouns] : {std::pair<const char*, const Fst*>{"m", &masculine}, {"f", &feminineNoun}}) {
            // The gender letter is not in the text but inserted as a field. readers() has one rule
            // for each letter, which removes it and spells the number to match: 21 with "f" gives
            // "veintiuna".
            const Fst counted = classToken("cardinal", concat({field("integer", upToMillions),
                                                               field("morphosyntactic_features", insert(gender))}), 0);
            classes.push_back(weighted(concat({counted, w.space, nameToken(*nouns)}), wordCost - 0.5f));
        }
        // A half before a noun: "1/2 litro" -> "medio litro", "½ hora" -> "media hora".
        for (const auto& [half, nouns] : {std::pair<const char*, const Fst*>{"medio", &masculine}, {"media", &feminineNoun}}) {
            // The half is put out as a finished word, not as a fraction token, because its gender
            // is already settled here by the noun that follows.
            const Fst word = nameToken(cross(anyWord({"1/2", "\xC2\xBD"}), accept(half)));
            classes.push_back(weighted(concat({word, w.space, nameToken(*nouns)}), wordCost - 0.5f));
        }
        // A mixed number before a noun: the fraction after it ("3 1/2 horas"
        // -> "tres horas y media", "2 3/4 tazas" -> "dos tazas y tres cuartos";
        // of one, the noun would be singular: not read so).
        const Fst moreThanOne = optimize(difference(upToMillions, accept("1")));
        for (const auto& [gender, nouns] : {std::pair<const char*, const Fst*>{"m", &masculine}, {"f", &feminineNoun}}) {
            const Fst counted = classToken("cardinal", concat({field("integer", moreThanOne),
                                                               field("morphosyntactic_features", insert(gender))}), 0);
            // Only the half agrees with the noun: "y media" after "horas", "y medio" after
            // "litros". "tercio" and "cuarto" are nouns themselves and keep one form for both
            // genders.
            const Pairs fractions = {{"1/2", gender[0] == 'f' ? "y media" : "y medio"}, {"\xC2\xBD", gender[0] == 'f' ? "y media" : "y medio"},
                                     {"1/3", "y un tercio"}, {"2/3", "y dos tercios"}, {"1/4", "y un cuarto"},
                                     {"\xC2\xBC", "y un cuarto"}, {"3/4", "y tres cuartos"}, {"\xC2\xBE", "y tres cuartos"}};
            std::vector<Fst> after;
            for (const auto& [written, spoken] : fractions) {
                // The fraction is written before the noun but said after it, so it is deleted here
                // and its words are added behind the noun. As the deleted text leaves no trace,
                // each fraction needs a branch of its own: "3 1/4 horas" deletes "1/4", copies
                // "horas" and then adds "y un cuarto".
                after.push_back(concat({remove(written), w.space, nameToken(*nouns), sayWord(spoken)}));
            }
            classes.push_back(weighted(concat({counted, w.space, unite(after)}), wordCost - 0.5f));
        }

    // A decade after "los", its s written the English way: "los 80s", "los 90's" -> "los ochenta".
    {
        // Accepts the round tens 10 to 90 and four-digit years from 1000 to 2990 that end in 0, so
        // "los 1980s" is covered like "los 80s". The s is matched but not put out.
        const Fst decade = unite({concat({byteRange('1', '9'), accept("0")}), concat({byteRange('1', '2'), w.digit, w.digit, accept("0")})});
        const Fst decadeToken = classToken("cardinal", concat({field("integer", decade), field("morphosyntactic_features", insert("n")),
                                                               removeOutput(anyWord({"s", "'s", "\xE2\x80\x99s"}))}), 0);
        classes.push_back(weighted(concat({nameToken(anyWord({"los", "Los"})), w.space, decadeToken}), wordCost - 1.0f));
    }

    // The split by position relies on romanPairs() giving its numerals in rising order from one,
    // with at least ten of them. The first ten may be read as ordinals, those after them as
    // cardinals.
    Pairs romans = romanPairs(), upToTen(romans.begin(), romans.begin() + 10), aboveTen(romans.begin() + 10, romans.end());
    const Fst upperStart = concat({byteRange('A', 'Z'), star(byteRange(1, 255))});
    // A numeral read as a count keeps the full form: "siglo veintiuno".
    auto cardinalOf = [&](const Pairs& p) {
        return classToken("cardinal", concat({field("integer", stringMap(p)), field("morphosyntactic_features", insert("n"))}), 0);
    };
    // Expects digits followed by a form letter, as ordinalReader does: "VI" arrives as "6m" and is
    // read "sexto".
    auto ordinalOf = [&](const Fst& value) { return classToken("ordinal", field("integer", value), 0); };
    const float unitCost = wordCost - 1.0f;
    // After a word with a feminine ending ("Fase II", "Generación X") the
    // numeral is a count, not a ruler's number.
    const Fst capitalised = optimize(compose(upperStart, latinWord()));
    // Picks the capitalised words by their last letters, as with "Generación X", where the numeral
    // becomes the cardinal 10. Removing the same words from the rulers on the next line keeps the
    // two rules from competing for one word.
    const Fst feminineEnding = optimize(compose(capitalised, concat({star(byteRange(1, 255)),
                                                                    anyWord({"a", "ción", "sión", "dad", "tud"})})));
    const Fst ruler = nameToken(optimize(difference(capitalised, feminineEnding)));
    // The value decides the class: "Felipe VI" takes the ordinal path with "6m", "Alfonso XIII"
    // the cardinal path with 13. No numeral is in both lists.
    classes.push_back(weighted(concat({ruler, w.space, unite({ordinalOf(concat({stringMap(upToTen), insert("m")})),
                                                             cardinalOf(aboveTen)})}), unitCost));
    classes.push_back(weighted(concat({nameToken(feminineEnding), w.space, cardinalOf(romans)}), unitCost));
    // The numerals in small letters too after the names of kings, queens and
    // popes ("maría vii"); a queen's takes the feminine ("Isabel II" ->
    // "Isabel segunda").
    Pairs lowerRomans;
    for (const auto& [roman, digits] : romans) {
        std::string lower = roman;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char may hold.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        lowerRomans.emplace_back(lower, digits);
    }
    const Pairs lowerUpToTen(lowerRomans.begin(), lowerRomans.begin() + 10), lowerAboveTen(lowerRomans.begin() + 10, lowerRomans.end());
    // Returns the names as listed and again with a small first letter. Only the first byte is
    // lowered, so a name added here has to begin with an ASCII letter; accents further on, as in
    // "Pío", do no harm.
    auto namesOf = [](const std::vector<std::string>& names) {
        std::vector<std::string> both = names;
        for (const auto& name : names) {
            std::string lower = name;
            lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
            both.push_back(lower);
        }
        return nameToken(anyWord(both));
    };
    const Fst kings = namesOf({"Felipe", "Carlos", "Alfonso", "Fernando", "Enrique", "Juan", "Pedro", "Jaime", "Sancho",
                               "Ramiro", "Luis", "Pablo", "Pío", "Benedicto", "Gregorio", "Clemente", "Inocencio",
                               "León", "Urbano", "Eduardo", "Jorge", "Guillermo", "Ricardo", "Napoleón",
                               "Francisco", "Alejandro", "Nicolás", "Iván", "Federico", "Otón", "Amadeo"});
    const Fst queens = namesOf({"María", "Isabel", "Juana", "Catalina", "Ana", "Victoria", "Cristina", "Leonor",
                                "Urraca", "Berenguela", "Margarita", "Beatriz", "Blanca", "Mafalda"});
    // Accepts a numeral all in capitals or all in small letters, not a mixture. Both spellings put
    // out the same digits, so the form letter can be added once behind the union.
    const Fst upToTenAnyCase = stringMap(upToTen) | stringMap(lowerUpToTen);
    Pairs aboveTenAnyCase = aboveTen;
    aboveTenAnyCase.insert(aboveTenAnyCase.end(), lowerAboveTen.begin(), lowerAboveTen.end());
    for (const auto& [names, form] : {std::pair<const Fst*, const char*>{&kings, "m"}, {&queens, "f"}}) {
        // Costs half a unit less than the general rules for names, which match many of the same
        // words. That is what gives "Isabel II" the value "2f" and "segunda": by the general rule
        // "Isabel" counts as a ruler and would take "2m".
        classes.push_back(weighted(concat({*names, w.space, unite({ordinalOf(concat({upToTenAnyCase, insert(form)})),
                                                                  cardinalOf(aboveTenAnyCase)})}), unitCost - 0.5f));
    }
    // Centuries: "siglo XV", "s. xv".
    const Fst century = nameToken(unite({anyWord({"siglo", "siglos", "Siglo"}), cross(anyWord({"s.", "S."}), accept("siglo"))}));
    // The whole list of numerals is read as cardinals here, also those up to ten that are ordinals
    // after a name: "siglo V" gives 5, "cinco".
    classes.push_back(weighted(concat({century, w.space, unite({cardinalOf(romans), cardinalOf(lowerRomans)})}), unitCost));
    // A year in Roman numerals, capital or small: "año MCMLXXXIX".
    Pairs years;
    // 3999, "MMMCMXCIX", is the largest number that the plain letters can write in the usual
    // notation. Each year is entered twice, in capitals and in small letters, with the same
    // digits.
    for (int n = 1; n <= 3999; ++n) {
        std::string lower = romanNumeral(n);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        years.emplace_back(romanNumeral(n), std::to_string(n));
        years.emplace_back(lower, std::to_string(n));
    }
    classes.push_back(weighted(concat({nameToken(anyWord({"año", "Año"})), w.space, cardinalOf(years)}), unitCost));
    // Addresses in the American way: a house number before the street's
    // name in full ("321 Elm St." -> "trescientos veintiuno Elm Street"),
    // the street's kind, and a state before its ZIP code, read digit by
    // digit ("MA 02108" -> "Massachusetts cero dos uno cero ocho").
    // Toll-free numbers: "0-800-hermano" -> "cero ochocientos hermano".
    const Fst alone = field("morphosyntactic_features", insert("n"));
    // The first hyphen is optional, so "0800" and "0-800" both give the two cardinals 0 and 800.
    // Zero needs a token of its own, since it would not be said as part of a number 0800.
    const Fst tollFree = concat({classToken("cardinal", concat({field("integer", accept("0")), alone}), 0), removeOutput(optional(accept("-"))),
                                 classToken("cardinal", concat({field("integer", anyWord({"800", "900", "700", "600"})), alone}), 0)});
    // After the prefix comes either a word or groups of digits. The groups go into a telephone
    // token with their hyphens turned into spaces: "123-456" becomes "123 456".
    const Fst rest = unite({nameToken(letters),
                            classToken("telephone", field("number_part", concat({w.digits, star(concat({cross("-", " "), w.digits}))})), 0)});
    classes.push_back(weighted(concat({tollFree, remove("-"), rest}), 1.0f));
    // A decimal before a scale word: "1,53321 millones".
    const Fst decimal = classToken("decimal", concat({optional(field("negative", accept("-"))), field("integer_part", w.number),
                                                      remove(","), field("fractional_part", w.digits),
                                                      field("morphosyntactic_features", insert("m"))}), 0);
    classes.push_back(weighted(concat({decimal, w.space, nameToken(anyWord({"millón", "millones", "billón", "billones",
                                                                             "trillón", "trillones"}))}), wordCost - 0.5f));
    // Carries "n" and not a gender, because the street's name is not a thing being counted: 321
    // keeps "veintiuno" where a noun would call for "veintiún".
    const Fst houseNumber = classToken("cardinal", concat({field("integer", w.number), field("morphosyntactic_features", insert("n"))}), 0);
    classes.push_back(weighted(concat({houseNumber, w.space, nameToken(capitalised)}), wordCost - 0.5f));
    // These abbreviations are only tried after a capitalised word or a numbered street. "Dr." is
    // also in the general list as "doctor"; behind a name such as "Elm" it stands for "Drive".
    const Fst street = nameToken(stringMap({{"Ave.", "Avenue"}, {"Ave", "Avenue"}, {"St.", "Street"}, {"Rd.", "Road"},
                                            {"Blvd.", "Boulevard"}, {"Ln.", "Lane"}, {"Dr.", "Drive"}, {"Ct.", "Court"},
                                            {"Pkwy.", "Parkway"}, {"Hwy.", "Highway"}, {"Pl.", "Place"}, {"Cir.", "Circle"},
                                            {"Ter.", "Terrace"}, {"Sq.", "Square"}}));
    classes.push_back(weighted(concat({nameToken(capitalised), w.space, street}), wordCost - 0.5f));
    // The complete address costs less than the shorter rule for a number and a name, so "321 Elm
    // St." can be taken in one piece and the street's kind is not left to some other rule.
    classes.push_back(weighted(concat({houseNumber, w.space, nameToken(capitalised), w.space, street}), wordCost - 1.0f));
    // A numbered street with its compass letter: "123 N 5th St." -> "ciento veintitrés North fifth Street".
    {
        Pairs numbered;
        for (int n = 1; n <= 199; ++n) {
            // The tens digit is looked at first because 11, 12 and 13 take "th" whatever their
            // last digit. 113 has tens 1 and gives "113th"; 121 has tens 2 and last digit 1 and
            // gives "121st".
            const int last = n % 10, tens = n % 100 / 10;
            const char* suffix = tens == 1 ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
            numbered.emplace_back(std::to_string(n) + suffix, englishOrdinal(n));
        }
        const Fst compass = nameToken(stringMap({{"N", "North"}, {"S", "South"}, {"E", "East"}, {"W", "West"}, {"N.", "North"},
                                                 {"S.", "South"}, {"E.", "East"}, {"W.", "West"}, {"NE", "Northeast"},
                                                 {"NW", "Northwest"}, {"SE", "Southeast"}, {"SW", "Southwest"}}));
        // Accepts some kinds without their full stop too. This wider list is used only behind a
        // numbered street, where a bare "St" or "Dr" is much less ambiguous than after any
        // capitalised word.
        const Fst streetKind = unite({street, nameToken(stringMap({{"St", "Street"}, {"Rd", "Road"}, {"Blvd", "Boulevard"},
                                                                   {"Ln", "Lane"}, {"Dr", "Drive"}, {"Ct", "Court"},
                                                                   {"Pl", "Place"}}))});
        classes.push_back(weighted(concat({houseNumber, w.space, optional(concat({compass, w.space})), nameToken(stringMap(numbered)),
                                           w.space, streetKind}),
                                   wordCost - 1.0f));
    }
    // An IP address digit by digit: "192.168.1.1" -> "uno nueve dos punto uno seis ocho punto uno punto uno";
    // its groups are 0 to 255 without a leading zero, so thousands ("1.000.000.000") stay a number.
    {
        Pairs groups;
        for (int n = 0; n <= 255; ++n) {
            std::string said;
            // Each character of the decimal text is a digit, so subtracting '0' gives esWords a
            // value from 0 to 9. 168 becomes "uno seis ocho".
            for (const char c : std::to_string(n)) said += std::string(said.empty() ? "" : " ") + esWords(c - '0');
            groups.emplace_back(std::to_string(n), said);
        }
        const Fst group = stringMap(groups);
        const Fst dot = cross(".", " punto ");
        classes.push_back(weighted(nameToken(concat({group, dot, group, dot, group, dot, group})), 1.0f));
    }
    // Hours with a leading zero before "h": "08 h" -> "ocho horas", "01 h" -> "una hora".
    {
        const Fst feminine = field("morphosyntactic_features", insert("f"));
        const Fst gap = optional(w.space);
        // The zero is matched and dropped, so "08 h" carries the integer 8. One has a branch of
        // its own for the singular "hora"; the other covers 02 to 09. Hours of two real digits do
        // not match here.
        classes.push_back(classToken("measure", unite({concat({field("integer", concat({remove("0"), accept("1")})), gap, remove("h"),
                                                               field("units", insert("hora")), feminine}),
                                                       concat({field("integer", concat({remove("0"), byteRange('2', '9')})), gap,
                                                               remove("h"), field("units", insert("horas")), feminine})}),
                                     0.9f));
    }
    Pairs states;
    for (const auto& [code, name] : usStates()) states.emplace_back(code, name);
    // Five digits, with four more allowed after a hyphen that becomes a space: "02108-1234" gives
    // "02108 1234". As a telephone token it keeps its leading zero, which a number would lose.
    const Fst zip = classToken("telephone", field("number_part", concat({repeat(w.digit, 5), optional(concat({cross("-", " "), repeat(w.digit, 4)}))})), 0);
    classes.push_back(weighted(concat({nameToken(stringMap(states)), w.space, zip}), wordCost - 0.5f));
}

// Ordinals in the three forms; from 1000 the thousands, then the rest.
Fst ordinalReader(const Spoken&) {
    Pairs ordinals;
    for (int n = 1; n <= 999; ++n) {
        const std::string w = esOrdinalWords(n);
        // The three keys for each number are the digits with "m", "f" or "a", just as the written
        // forms put them out. A new form letter needs an entry here and in the list of forms
        // below.
        ordinals.emplace_back(std::to_string(n) + "m", w);
        ordinals.emplace_back(std::to_string(n) + "f", esOrdinalFeminine(w));
        // Asks for the long eleventh before shortening: "11a" becomes "decimoprimer", while "11m"
        // stays "undécimo". The order matters, since "undécimo" has no ending that can be
        // shortened.
        ordinals.emplace_back(std::to_string(n) + "a", esOrdinalApocope(esOrdinalWords(n, true)));
    }
    std::vector<Fst> large = {largeStringMap(ordinals)};
    // Pairs each form letter with the change it makes to the masculine words. The masculine
    // changes nothing, but needs an entry so that the loop below also covers it.
    const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> forms = {
        {"m", [](const std::string& w) { return w; }}, {"f", esOrdinalFeminine}, {"a", esOrdinalApocope}};
    for (const auto& [letter, form] : forms) {
        const bool shortened = letter == "a";
        // The function is copied into the lambda by an init-capture, because a structured binding
        // cannot be captured by its plain name before C++20. Shortening leaves the thousands as
        // they are, as they end in "milésimo".
        auto thousands = [form = form](int t) { return form(esOrdinalWords(t * 1000)); };
        large.push_back(thousandsOrdinal(letter, thousands, thousands,
                                         [form = form, shortened](int r) { return form(esOrdinalWords(r, shortened)); }));
    }
    return readField("integer", optimize(unite(large)));
}

// A number that agrees with the noun after it (see classes()).
void readers(const Spoken& s, std::vector<Fst>& readers, Fst&) {
    // Makes the reader for one gender. Whole millions use cardinalNoun even for the feminine, as
    // the count then belongs to "millones", a masculine noun: 200000000 before "personas" is
    // "doscientos millones de". Every other number takes the spelling passed in, without "de".
    auto agreeing = [&](const char* gender, const Fst& spelling) {
        const Fst value = unite({compose(s.notWholeMillions, spelling),
                                 concat({compose(s.wholeMillions, s.cardinalNoun), insert(" de")})});
        return readClass("cardinal", concat({readField("integer", value),
                                             readField("morphosyntactic_features", remove(gender))}));
    };
    readers.push_back(agreeing("m", s.cardinalNoun));
    readers.push_back(agreeing("f", s.feminineWords));
    // A decimal before its noun: the last word agrees ("cero coma cero un
    // segundos", "una coma cero una millas", "uno coma cinco un millones").
    const Fst anyText = star(byteRange(1, 255));
    // Changes the last word if it is one of the given forms and copies all other text. A word
    // counts only at the start or after a space, so "uno" does not match inside "veintiuno", which
    // therefore has its own pair. "cero uno" becomes "cero un", "cinco" stays.
    auto lastWord = [&](const Pairs& forms) {
        Fst endings;
        std::vector<Fst> changed, ends;
        for (const auto& [word, form] : forms) {
            changed.push_back(concat({optional(concat({anyText, accept(" ")})), cross(word, form)}));
            ends.push_back(concat({optional(concat({anyText, accept(" ")})), accept(word)}));
        }
        // Text with one of these endings is taken out of the copying branch. If it stayed, "cero
        // uno" would have two outputs at the same cost, one changed and one not.
        return optimize(unite({unite(changed), difference(anyText, unite(ends))}));
    };
    const Fst masculine = lastWord({{"uno", "un"}, {"veintiuno", "veintiún"}});
    const Fst feminine = lastWord({{"uno", "una"}, {"veintiuno", "veintiuna"}});
    const Fst negative = optional(concat({readField("negative", cross("-", "menos")), insert(" ")}));
    const Fst comma = insert(" coma ");
    // Agreement is applied to the spelled words, after the digits of the fraction have been read,
    // because it depends on the last word and not on the last digit.
    const Fst fractionM = readField("fractional_part", compose(s.fraction, masculine));
    const Fst fractionF = readField("fractional_part", compose(s.fraction, feminine));
    // Leaves out "percent" and every unit that begins with "por ", such as "por ciento" and "por
    // mil". These are not nouns that the number could agree with, so 0,1 % must not end in "un".
    const Fst units = readField("units", difference(copyWords(), unite({accept("percent"), concat({accept("por "), copyWords()})})));
    const Fst feminineUnit = readField("morphosyntactic_features", remove("f"));
    readers.push_back(readClass("decimal", concat({negative, readField("integer_part", s.cardinal), comma, fractionM,
                                                   readField("morphosyntactic_features", remove("m"))})));
    // The whole part keeps its full form and only the fraction is shortened: 1,01 with "segundos"
    // gives "uno coma cero un segundos".
    readers.push_back(weighted(readClass("measure", concat({negative, readField("integer_part", s.cardinal), comma, fractionM,
                                                            insert(" "), units})), -0.5f));
    // For a feminine unit both sides of the comma agree, as in "una coma cero una millas", so the
    // whole part comes from the feminine words. The rule applies only if the token carries the
    // feature "f".
    readers.push_back(weighted(readClass("measure", concat({negative, readField("integer_part", s.feminineWords), comma, fractionF,
                                                            insert(" "), units, feminineUnit})), -0.5f));
}

}  // namespace

LanguageGrammars buildSpanish() {
    Vocabulary es;
    es.code = "es";
    // The entries are matched to the members by position, and several have the same type, so two
    // that are swapped would still compile. The third drops the count for one thousand: 1 is
    // "mil", 21 is "veintiún mil".
    es.spelling = {esWords,
                   esApocope,
                   [](int n) { return n == 1 ? std::string("mil") : esApocope(n) + " mil"; },
                   esScales(),
                   " ",
                   [](int y) {
                       // Years are read as plain numbers: 1989 has t = 1 and r = 989 and gives
                       // "mil novecientos ochenta y nueve"; 2000 has no rest and ends at "dos
                       // mil". The year must be at least 1000, since t = 0 would put "cero mil" in
                       // front.
                       const int t = y / 1000, r = y % 1000;
                       std::string out = t == 1 ? "mil" : esApocope(t) + " mil";
                       return r ? out + " " + esWords(r) : out;
                   },
                   "menos",
                   "coma",
                   "cero"};
    es.months = {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
                 "octubre", "noviembre", "diciembre"};
    // The comma is not among them because it marks the decimals. The last two entries are the
    // no-break space and its narrow form in UTF-8.
    es.groupSeparators = {".", " ", "\xC2\xA0", "\xE2\x80\xAF"};
    es.centJoiner = " con ";
    es.percent = " por ciento";
    es.numericDateSeparators = {"/", "-", "."};
    // Hours agree with "hora", so one and twenty-one take the feminine. No other hour of the day
    // changes with gender and all can come from esWords.
    auto esHour = [](int h) { return h == 1 ? std::string("una") : h == 21 ? std::string("veintiuna") : esWords(h); };
    es.time = [esHour](int h, int m) { return esHour(h) + esMinutes(m); };
    // The long form names its units, and they differ in gender: 21:21 is "veintiuna horas veintiún
    // minutos". Zero minutes add nothing.
    es.timeLong = [esHour](int h, int m) {
        std::string out = esHour(h) + (h == 1 ? " hora" : " horas");
        if (m) out += " " + (m == 1 ? std::string("un minuto") : esApocope(m) + " minutos");
        return out;
    };
    es.seconds = [](int sec) { return sec == 1 ? std::string(" y un segundo") : " y " + esApocope(sec) + " segundos"; };
    es.meridiem = [esHour](int h, int m, bool afternoon) {
        std::string out = esHour(h) + esMinutes(m);
        // Twelve is tested apart in both halves of the day because it comes before one: 12 a. m.
        // is "de la noche" and 12 p. m. "del mediodía". In the afternoon, 1 to 7 are "de la tarde"
        // and 8 to 11 "de la noche".
        if (!afternoon) return out + (h == 12 ? " de la noche" : " de la mañana");
        return out + (h == 12 ? " del mediodía" : h <= 7 ? " de la tarde" : " de la noche");
    };
    es.day = [](int day) { return day == 1 ? std::string("primero") : esWords(day); };
    es.firstDay = {"1º", "1.º", "1ᵒ", "1.ᵒ", "1.er", "1er", "1°"};
    es.monthGlue = " de ";
    es.shortFractionAsNumber = true;
    es.cardinalBeforeNoun = true;
    es.fractionInPairs = true;
    es.feminine = [](int n) { return esFeminine(esWords(n)); };
    // The count is shortened first and made feminine afterwards, so its hundreds agree but its
    // "un" stays: 221 gives "doscientas veintiún mil". The other order would produce "veintiuna
    // mil".
    es.feminineThousands = [](int n) { return n == 1 ? std::string("mil") : esFeminine(esApocope(n)) + " mil"; };
    es.per = "por";
    es.fractionAfterUnit = true;
    // Each entry gives the written symbols, the singular and the plural; the closing true marks a
    // feminine unit and is left out for the others. It has to be right for new units, because
    // halfUnit chooses between "media hora" and "medio litro" by it. Capitals count: "mA" and "MW"
    // are written as listed.
    es.units = {
        {{"mV"}, "milivoltio", "milivoltios"}, {{"ft"}, "pie", "pies"}, {{"in"}, "pulgada", "pulgadas", true},
        {{"lb", "lbs"}, "libra", "libras", true}, {{"oz"}, "onza", "onzas", true}, {{"mph"}, "milla por hora", "millas por hora", true},
        {{"kph"}, "kilómetro por hora", "kilómetros por hora"}, {{"psi"}, "p s i", "p s i"},
        {{"°K", "° K", "° k"}, "grado kelvin", "grados kelvin"},
        {{"mm"}, "milímetro", "milímetros"}, {{"dm"}, "decímetro", "decímetros"},
        {{"cm"}, "centímetro", "centímetros"}, {{"m"}, "metro", "metros"},
        {{"km"}, "kilómetro", "kilómetros"}, {{"mg"}, "miligramo", "miligramos"}, {{"g"}, "gramo", "gramos"},
        {{"kg"}, "kilogramo", "kilogramos"}, {{"t"}, "tonelada", "toneladas", true},
        {{"ml"}, "mililitro", "mililitros"}, {{"cl"}, "centilitro", "centilitros"}, {{"l", "L"}, "litro", "litros"},
        {{"h"}, "hora", "horas", true}, {{"min"}, "minuto", "minutos"}, {{"s", "seg"}, "segundo", "segundos"},
        {{"ms"}, "milisegundo", "milisegundos"},
        {{"km/h"}, "kilómetro por hora", "kilómetros por hora"}, {{"m/s"}, "metro por segundo", "metros por segundo"},
        {{"m/s\xC2\xB2", "m/s2"}, "metro por segundo al cuadrado", "metros por segundo al cuadrado"},
        {{"rpm"}, "revolución por minuto", "revoluciones por minuto", true},
        // A lone small "c" is the centigrade degree ("25 °c" -> "veinticinco grados centígrados").
        {{"°c", "° c", "ºc", "º c"}, "grado centígrado", "grados centígrados"},
        {degreeSymbols('C'), "grado Celsius", "grados Celsius"}, {degreeSymbols('F'), "grado Fahrenheit", "grados Fahrenheit"},
        {{"°"}, "grado", "grados"},
        {{"ha"}, "hectárea", "hectáreas", true}, {{"W"}, "vatio", "vatios"}, {{"kW"}, "kilovatio", "kilovatios"},
        {{"kWh"}, "kilovatio hora", "kilovatios hora"}, {{"V"}, "voltio", "voltios"}, {{"Hz"}, "hercio", "hercios"},
        {{"MB"}, "megabyte", "megabytes"}, {{"GB"}, "gigabyte", "gigabytes"}, {{"kcal"}, "kilocaloría", "kilocalorías", true},
        {{"TB"}, "terabyte", "terabytes"}, {{"kB", "KB"}, "kilobyte", "kilobytes"},
        {{"Mbps", "Mbit/s", "Mb/s"}, "megabit por segundo", "megabits por segundo"},
        {{"Gbps", "Gbit/s", "Gb/s"}, "gigabit por segundo", "gigabits por segundo"},
        {{"mi"}, "milla", "millas", true}, {{"yd"}, "yarda", "yardas", true}, {{"gal"}, "galón", "galones"},
        {{"hp", "HP"}, "caballo de fuerza", "caballos de fuerza"}, {{"cv", "CV"}, "caballo de vapor", "caballos de vapor"},
        {{"mA"}, "miliamperio", "miliamperios"}, {{"kV"}, "kilovoltio", "kilovoltios"}, {{"MW"}, "megavatio", "megavatios"},
        {{"GW"}, "gigavatio", "gigavatios"}, {{"Wh"}, "vatio hora", "vatios hora"}, {{"mAh"}, "miliamperio hora", "miliamperios hora"},
        {{"kHz"}, "kilohercio", "kilohercios"}, {{"MHz"}, "megahercio", "megahercios"}, {{"GHz"}, "gigahercio", "gigahercios"},
        {{"dB"}, "decibelio", "decibelios"}, {{"hPa"}, "hectopascal", "hectopascales"},
        {{"\xC2\xB5m", "\xCE\xBCm"}, "micrómetro", "micrómetros"}, {{"nm"}, "nanómetro", "nanómetros"},
        {{"dl"}, "decilitro", "decilitros"}, {{"hl"}, "hectolitro", "hectolitros"},
        {{"\xC2\xB5g", "\xCE\xBCg"}, "microgramo", "microgramos"}, {{"kJ"}, "kilojulio", "kilojulios"},
        {{"cal"}, "caloría", "calorías", true}, {{"\xE2\x80\xB0"}, "por mil", "por mil"},
    };
    // Squares and cubes of the lengths: "m²", "cm3".
    addPoweredUnits(es.units, {"mm", "cm", "dm", "m", "km"}, {"cuadrado", "cuadrados", "cúbico", "cúbicos"});
    // Each entry gives the written signs and words, then singular and plural of the main unit and
    // of the small one. The closing true follows the main unit: "libra" is feminine although
    // "penique" is not.
    es.currencies = {
        {{"\xE2\x82\xAC", "EUR", "euros", "euro"}, "euro", "euros", "céntimo", "céntimos"},
        {{"$", "US$", "USD", "dólares", "dólar"}, "dólar", "dólares", "centavo", "centavos"},
        {{"MXN"}, "peso mexicano", "pesos mexicanos", "centavo", "centavos"},
        {{"\xC2\xA3", "GBP", "libras", "libra"}, "libra", "libras", "penique", "peniques", true},
        {{"\xC2\xA5", "JPY"}, "yen", "yenes", "sen", "sen"},
        {{"CHF"}, "franco suizo", "francos suizos", "céntimo", "céntimos"},
        {{"\xE2\x82\xB9", "INR"}, "rupia", "rupias", "paisa", "paisas", true},
        {{"\xE2\x82\xA9", "KRW"}, "won", "wones", "jeon", "jeon"},
        {{"R$", "BRL"}, "real", "reales", "centavo", "centavos"},
        {{"\xE2\x82\xBD", "RUB"}, "rublo", "rublos", "kopek", "kopeks"},
        {{"CNY", "RMB"}, "yuan", "yuanes", "fen", "fen"},
        {{"ARS"}, "peso argentino", "pesos argentinos", "centavo", "centavos"},
        {{"COP"}, "peso colombiano", "pesos colombianos", "centavo", "centavos"},
        {{"CLP"}, "peso chileno", "pesos chilenos", "centavo", "centavos"},
    };
    es.minorAfterMajor = true;
    es.quantities = {{"mil", "mil"}, {"millón", "millón"}, {"millones", "millones"}, {"mil millones", "mil millones"},
                     {"billón", "billón"}, {"billones", "billones"}};
    es.quantityGlue = " de ";
    // "mil" is listed apart because it stands directly before its noun, "mil euros", whereas
    // "millón" and "billón" need the glue above: "un millón de euros".
    es.plainQuantities = {"mil"};
    es.at = "arroba";
    es.dot = "punto";
    es.slash = "barra";
    es.colon = "dos puntos";
    es.dash = "guion";
    es.underscore = "guion bajo";
    es.plusSign = "más";
    // These names are for marks inside addresses and need not equal those in symbolNames: "&" is
    // "et" here and "y" there.
    es.addressMarks = {{"|", "barra vertical"}, {"^", "acento circunflejo"}, {"~", "virgulilla"}, {"=", "igual"},
                       {"?", "signo de interrogación"}, {"&", "et"}, {"%", "por ciento"}, {"#", "almohadilla"}};
    es.spellAddressWords = true;
    // Words said as words; other parts of a name are spelled ("edu": e d u).
    es.addressWords = {"com", "net", "info", "gmail", "hotmail", "yahoo", "outlook", "google",
                       "nvidia", "microsoft", "apple", "amazon", "facebook", "twitter", "youtube", "wikipedia"};
    es.extension = "extensión";
    es.symbolNames = {{"\xE2\x82\xA9", "wones"}, {"\xE2\x82\xBD", "rublos"}, {"±", "más menos"}, {"≈", "aproximadamente"}, {"§", "párrafo"}, {"‰", "por mil"}, {"@", "arroba"}, {"=", "igual"}, {"+", "más"}, {"*", "por"}, {"%", "por ciento"}, {"$", "dólares"},
                      {"€", "euros"}, {"£", "libras"}, {"¥", "yenes"}, {"₹", "rupias"}, {"°", "grados"}, {"×", "por"},
                      {"÷", "entre"}, {"∕", "entre"}, {"∗", "por"}, {"∙", "por"}, {"⋅", "por"}, {"≦", "menor o igual que"},
                      {"≧", "mayor o igual que"}, {"<", "menor que"}, {">", "mayor que"}, {"^", "elevado a"},
                      {"#", "almohadilla"}, {"&", "y"}};
    // Capitals and full stops are part of the key and can change the meaning: "Cap." is "capitán"
    // but "cap." is "capítulo". A variant without its full stop needs an entry of its own, as
    // "aprox" has.
    es.abbreviations = {{"Apt.", "Apartamento"}, {"Ste.", "Suite"}, {"Depto.", "departamento"}, {"Dpto.", "departamento"},
                        {"Lic.", "licenciado"}, {"Lcdo.", "licenciado"}, {"Lcda.", "licenciada"}, {"Ing.", "ingeniero"},
                        {"Arq.", "arquitecto"}, {"Gral.", "general"}, {"Cía.", "compañía"}, {"Sta.", "santa"},
                        {"Sto.", "santo"}, {"Dres.", "doctores"}, {"Dras.", "doctoras"}, {"Profa.", "profesora"},
                        {"Mtro.", "maestro"}, {"Mtra.", "maestra"}, {"Excmo.", "excelentísimo"}, {"Excma.", "excelentísima"},
                        {"n.º", "número"}, {"N.º", "número"}, {"nº", "número"}, {"Nº", "número"}, {"lun.", "lunes"}, {"mié.", "miércoles"}, {"miér.", "miércoles"}, {"jue.", "jueves"},
                        {"vie.", "viernes"}, {"vier.", "viernes"}, {"sáb.", "sábado"}, {"dom.", "domingo"},
                        {"a. C.", "antes de Cristo"}, {"d. C.", "después de Cristo"}, {"a. c.", "antes de Cristo"},
                        {"d. c.", "después de Cristo"}, {"a.C.", "antes de Cristo"}, {"d.C.", "después de Cristo"},
                        {"a. de C.", "antes de Cristo"}, {"d. de C.", "después de Cristo"}, {"a.n.e.", "antes de nuestra era"},
                        {"a. n. e.", "antes de nuestra era"}, {"d.n.e.", "de nuestra era"}, {"n.e.", "de nuestra era"},
                        {"Ilmo.", "ilustrísimo"}, {"Ilma.", "ilustrísima"}, {"Rvdo.", "reverendo"}, {"Rvda.", "reverenda"},
                        {"Ldo.", "licenciado"}, {"Lda.", "licenciada"}, {"Sr.ª", "señora"}, {"Dr.ª", "doctora"},
                        {"Lic.ª", "licenciada"}, {"Prof.ª", "profesora"}, {"Gral.ª", "generala"}, {"Mº", "ministerio"},
                        {"Cº", "camino"}, {"C.º", "camino"}, {"Pje.", "pasaje"}, {"Trav.", "travesía"}, {"Rda.", "ronda"},
                        {"Gta.", "glorieta"}, {"Cjón.", "callejón"}, {"Carr.", "carretera"}, {"Bv.", "bulevar"}, {"Dr.", "doctor"}, {"esq.", "esquina"}, {"pza.", "plaza"}, {"Pza.", "plaza"}, {"Dra.", "doctora"}, {"Sr.", "señor"}, {"Sra.", "señora"},
                        {"Srta.", "señorita"}, {"Sres.", "señores"}, {"Ud.", "usted"}, {"Uds.", "ustedes"},
                        {"Vd.", "usted"}, {"Vds.", "ustedes"}, {"etc.", "etcétera"}, {"pág.", "página"},
                        {"págs.", "páginas"}, {"núm.", "número"}, {"aprox.", "aproximadamente"}, {"Avda.", "avenida"},
                        {"Av.", "avenida"}, {"D.", "don"}, {"Dña.", "doña"}, {"Prof.", "profesor"},
                        {"EE. UU.", "Estados Unidos"}, {"Tel.", "teléfono"}, {"Tfno.", "teléfono"}, {"EE.UU.", "Estados Unidos"}, {"p. ej.", "por ejemplo"},
                        {"Srs.", "señores"}, {"Sras.", "señoras"}, {"Srtas.", "señoritas"}, {"Dª", "doña"}, {"D.ª", "doña"},
                        {"Cnel.", "coronel"}, {"Tte.", "teniente"}, {"Cap.", "capitán"}, {"Mons.", "monseñor"},
                        {"Ctra.", "carretera"}, {"Pº", "paseo"}, {"P.º", "paseo"}, {"Urb.", "urbanización"},
                        {"Bº", "barrio"}, {"izq.", "izquierda"}, {"dcha.", "derecha"}, {"s/n", "sin número"}, {"C/", "calle"},
                        {"Atte.", "atentamente"}, {"Fdo.", "firmado"}, {"admón.", "administración"}, {"art.", "artículo"},
                        {"cap.", "capítulo"}, {"vol.", "volumen"}, {"ed.", "edición"}, {"aprox", "aproximadamente"}};
    es.timeSuffixes = {"h", "hs", "hrs"};
    es.denominator = esDenominator;
    es.fractionAnd = " y ";
    es.fractionOver = "sobre";
    es.oneHalf = "medio";
    es.monthAbbreviations = {{"ene.", "enero"}, {"feb.", "febrero"}, {"mar.", "marzo"}, {"abr.", "abril"},
                             {"jun.", "junio"}, {"jul.", "julio"}, {"ago.", "agosto"}, {"sep.", "septiembre"},
                             {"sept.", "septiembre"}, {"oct.", "octubre"}, {"nov.", "noviembre"}, {"dic.", "diciembre"}};
    es.rangeWord = "a";
    // Each entry holds a singular and a plural. "págs." and "pp." are plural as written, so they
    // give "páginas" in both places, while "p." and "pág." tell the two apart.
    es.beforeNumbers = {{"pág.", "página", "páginas"}, {"págs.", "páginas", "páginas"}, {"p.", "página", "páginas"},
                        {"pp.", "páginas", "páginas"}, {"art.", "artículo", "artículos"}, {"cap.", "capítulo", "capítulos"}};
    es.dimensionBy = "por";
    es.times = "por";
    es.divided = "entre";
    es.equals = "es igual a";
    es.ratio = "a";
    es.power = "elevado a";
    es.commaBetweenDigitsSaid = true;
    es.halfAfterUnit = "medio";
    es.halfAfterFeminineUnit = "media";
    // "dos tercios de litro"; "medio litro", "media hora".
    es.unitOfFraction = [](const Unit& unit) { return "de " + unit.one; };
    // The half agrees with the unit and takes its singular without an article or "de", unlike the
    // other fractions handled just above.
    es.halfUnit = [](const Unit& unit) { return (unit.feminine ? "media " : "medio ") + unit.one; };
    // The zones of the Americas by name; the others are spelled ("pst").
    es.zoneNames = {{"pyt", "hora estándar de Paraguay"}, {"pyst", "hora de verano de Paraguay"},
                    {"art", "hora de Argentina"}, {"clt", "hora estándar de Chile"}, {"clst", "hora de verano de Chile"},
                    {"cot", "hora de Colombia"}, {"pet", "hora de Perú"}, {"vet", "hora de Venezuela"},
                    {"bot", "hora de Bolivia"}, {"ect", "hora de Ecuador"}, {"uyt", "hora de Uruguay"},
                    {"brt", "hora de Brasilia"}};
    // From here on the functions of this language are handed over. ordinalForms and ordinalReader
    // belong together through the letters m, f and a, and classes and readers through the gender
    // field, so neither of a pair can be replaced alone.
    es.ordinalForms = ordinalForms;
    es.timeForms = timeForms;
    es.nationalTelephone = nationalTelephone;
    es.dateForms = dateForms;
    es.classes = classes;
    es.ordinalReader = ordinalReader;
    es.readers = readers;
    return build(es);
}
}  // namespace grammars
