/*
 * Checks the JSON tree built from TJson, TJsonObject, TJsonArray, TJsonPair and TJsonValue through
 * its public calls, mostly by comparing exact text. Writing runs from setters and Put to
 * Stringify; reading runs from Parse through the tree to the typed getters or back to Stringify.
 * Tables of input and expected result stream the input into the failure message, so a broken row
 * can be told apart. Error cases run a lambda through ErrorOf and compare the message, which makes
 * the wording of errors part of the contract. The last groups cover overlapping copies, owner
 * links, a locale with a decimal comma, and deeply nested, truncated and random input.
 */
#include "common/json/json.h"

#include "common/core/Exception.h"
#include "tests/support/error_of.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <pthread.h>
#include <random>

using namespace kolvane;

namespace {

using testsupport::ErrorOf;

// Uses a bare TJsonValue, so the result is the text of the number alone, with no brackets or
// member name around it.
QString Written(double aValue) {
    TJsonValue value;
    value.AsNumber(aValue);
    return value.Stringify();
}

// One parse followed by one write: output equal to the input means the text was already in the
// writer's compact form. TJson accepts only an object or array at the root, so a scalar such as 42
// cannot be passed here, and a parse error goes on to the caller.
QString ReWritten(const QString& aText) {
    TJson json;
    json.Parse(aText);
    return json.Stringify();
}

} // namespace

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWriter, NumberFormat) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows fix at most 15 significant digits, with trailing zeros dropped: 0.1 + 0.2 is held
    // as 0.30000000000000004 and comes out as 0.3. Plain form covers 0.0001 up to fifteen integer
    // digits; 1e-5 and 1e15 are the first values on either side to take scientific form. The
    // exponent has a capital E, no plus sign and no padding zeros.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"}, // a number of its own: 1 / -0 is -Infinity
        {2.0, "2"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {100.0, "100"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.3"},
        {1e20, "1E20"},
        {-1e20, "-1E20"},
        {1.5e20, "1.5E20"},
        {1e-5, "1E-5"},
        {-2.5e-7, "-2.5E-7"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {123456789012345678.0, "1.23456789012346E17"},
        {1e15, "1E15"},
        {999999999999999.0, "999999999999999"},
        {999999999999999.9, "1E15"}, // rounds up to 15 digits, then takes scientific form
        {123456789012345.6, "123456789012346"},
        {12345678901234.5, "12345678901234.5"},
        {1.23456789012345678e-7, "1.23456789012346E-7"},
        {1e100, "1E100"},
        {-1e-300, "-1E-300"},
        {std::numeric_limits<double>::max(), "1.79769313486232E308"},
        // The longest texts the format can produce.
        {-1.2345678901234567e-308, "-1.23456789012346E-308"},
        {-0.00012345678901234567, "-0.000123456789012346"},
        {-123456789012345.67, "-123456789012346"},
        {-12345678.901234567, "-12345678.9012346"},
        {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written(c.value), QString::fromLatin1(c.text)) << c.text;
}

// JSON has no token for NaN or infinity, so null is written in their place. Reading that text back
// gives a null, so the kind of the value does not survive the trip.
TEST(JsonWriter, NonFiniteNumbersStayValidJson) {
    EXPECT_EQ(Written(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(Written(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(Written(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, NumbersReadBackAsWritten) {
    // 2.0 is written without a point, so it comes back as an integer.
    TJsonArray array;
    array.Put(2.0);
    array.Put(1e20);
    array.Put(0.1 + 0.2);
    TJsonArray back;
    back.Parse(array.Stringify());
    EXPECT_EQ(back.Stringify(), "[2,1E20,0.3]");
    EXPECT_EQ(back.Items(0)->ValueType(), jvInteger);
    EXPECT_EQ(back.Items(0)->AsInteger(), 2);
    EXPECT_EQ(back.Items(1)->ValueType(), jvNumber);
    EXPECT_EQ(back.Items(1)->AsNumber(), 1e20);
    // The stored sum was cut to 15 digits when written, so the double that returns is the one
    // nearest 0.3, not the 0.30000000000000004 that was put in. Code that needs every bit of a
    // double cannot rely on this text.
    EXPECT_EQ(back.Items(2)->AsNumber(), 0.3);
}

TEST(JsonWriter, Integers) {
    TJsonArray array;
    // The lowest qint64 has no positive counterpart in 64 bits, so a writer that negated before
    // printing the digits would overflow on this value.
    array.Put(std::numeric_limits<qint64>::min());
    array.Put(std::numeric_limits<qint64>::max());
    // A literal 0 is also a null pointer constant, so overloads taking pointers could compete for
    // it; the expected text requires the integer.
    array.Put(0);
    array.Put(-7);
    EXPECT_EQ(array.Stringify(), "[-9223372036854775808,9223372036854775807,0,-7]");
}

TEST(JsonWriter, EncodeEscapesPerUtf16Unit) {
    struct Case {
        QString text;
        const char* encoded;
    };
    const Case cases[] = {
        {QString::fromUtf8("é/\t"), "\\u00e9\\/\\t"},
        {QString(QChar(0x0001)), "\\u0001"},
        {QString(QChar(0x001F)), "\\u001f"},
        {QString(QChar(0x007F)), "\x7f"},
        {QString(QChar(0x0080)), "\\u0080"},
        {QString(QChar(0xFFFF)), "\\uffff"},
        {QString::fromUtf8("\"\\"), "\\\"\\\\"},
        {QString::fromUtf8("\b\f\n\r"), "\\b\\f\\n\\r"},
        {QString::fromUtf8("\xF0\x9F\x98\x80"), "\\ud83d\\ude00"}, // U+1F600: each surrogate on its own
        {QString::fromUtf8("a b~"), "a b~"},
        {QString::fromUtf8("Não autorizado!"), "N\\u00e3o autorizado!"},
        {QString(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TJsonBase::Encode(c.text), QString::fromLatin1(c.encoded)) << c.encoded;
        // Decode has to undo Encode exactly, even for a lone control unit or 0xFFFF, because names
        // and strings alike depend on this pair.
        EXPECT_EQ(TJsonBase::Decode(TJsonBase::Encode(c.text)), c.text) << c.encoded;
    }
}

TEST(JsonWriter, OutputIsCompactSevenBitText) {
    TJson json;
    json.Put(QString::fromUtf8("nome é"), QString::fromUtf8("ação\x01\n 日本"));
    json.Put("list", TJsonNull::null);
    // Values adds the missing member and AsObject turns its empty value into an object, so a
    // nested object is built in place without a separate one being copied in.
    json.Values("obj")->AsObject()->Put("x", 1.25);
    const QString text = json.Stringify();
    EXPECT_EQ(text, "{\"nome \\u00e9\":\"a\\u00e7\\u00e3o\\u0001\\n "
                    "\\u65e5\\u672c\",\"list\":null,\"obj\":{\"x\":1.25}}");
    // The upper bound includes 0x7F because the writer lets that unit through unescaped.
    for (QChar c : text)
        EXPECT_TRUE(c.unicode() >= 0x20 && c.unicode() <= 0x7F);
}

TEST(JsonWriter, EmptyAndNullValues) {
    TJsonObject object;
    object.Put("e", TJsonEmpty::empty);
    object.Put("n", TJsonNull::null);
    // The lookup alone adds an empty member, which is why "missing" shows up in the text below
    // although nothing was ever put there.
    object.Values("missing");
    EXPECT_EQ(object.Stringify(), "{\"e\":null,\"n\":null,\"missing\":null}");
    // Empty and null write the same text, yet stay distinct kinds in memory. Only the kind tells
    // them apart, and the difference is gone once the text is parsed again.
    EXPECT_EQ(object.Values("e")->ValueType(), jvNone);
    EXPECT_EQ(object.Values("n")->ValueType(), jvNull);
    // A document without a root writes an empty text, which TJson::Parse itself refuses, so an
    // unused document does not survive a round trip.
    EXPECT_EQ(TJson().Stringify(), "");
    TJsonPair pair(nullptr, "a/b");
    pair.Value()->AsBoolean(false);
    // A pair writes its name, a colon and its value without braces, and the name is escaped like
    // any other string: a/b becomes a\/b.
    EXPECT_EQ(pair.Stringify(), "\"a\\/b\":false");
}

// The overloads that C++ would otherwise resolve to the wrong kind.
TEST(JsonWriter, PutOverloadsStoreTheExpectedKind) {
    TJsonArray array;
    // A string literal converts to bool by a standard conversion, which C++ prefers to a
    // user-defined one to QString. Without an overload of its own, "abc" would be stored as true.
    EXPECT_EQ(array.Put("abc")->ValueType(), jvString);
    EXPECT_EQ(array.Put(1)->ValueType(), jvInteger);
    EXPECT_EQ(array.Put(qint32(-3))->ValueType(), jvInteger);
    // An unsigned int converts to qint64, double and bool at the same rank, so without a fitting
    // overload this call would be ambiguous. The short and long rows guard the same choice.
    EXPECT_EQ(array.Put(7u)->ValueType(), jvInteger);
    EXPECT_EQ(array.Put(short(4))->ValueType(), jvInteger);
    EXPECT_EQ(array.Put(long(5))->ValueType(), jvInteger);
    EXPECT_EQ(array.Put(1.5f)->ValueType(), jvNumber);
    EXPECT_EQ(array.Put(true)->ValueType(), jvBoolean);
    // 18446744073709551615 is above the largest qint64, so it is stored as a number instead of
    // wrapping to -1. The price is precision: it is written as 1.84467440737096E19.
    EXPECT_EQ(array.Put(std::numeric_limits<quint64>::max())->ValueType(), jvNumber);
    EXPECT_EQ(array.Put(QString("q"))->ValueType(), jvString);
    EXPECT_EQ(array.Stringify(), "[\"abc\",1,-3,7,4,5,1.5,true,1.84467440737096E19,\"q\"]");

    TJsonObject object;
    EXPECT_EQ(object.Put("s", "abc")->ValueType(), jvString);
    EXPECT_EQ(object.Put("i", 1)->ValueType(), jvInteger);
    EXPECT_EQ(object.Put("u", 2u)->ValueType(), jvInteger);
    EXPECT_EQ(object.Put("f", 0.5f)->ValueType(), jvNumber);
    EXPECT_EQ(object.Put("b", false)->ValueType(), jvBoolean);
    EXPECT_EQ(object.Stringify(), "{\"s\":\"abc\",\"i\":1,\"u\":2,\"f\":0.5,\"b\":false}");

    TJson list;
    // On a document without a root the first Put settles its kind: a lone value makes an array, a
    // name with a value makes an object, as the second document below shows.
    list.Put("x");
    list.Put(3);
    list.Put(2.5f);
    EXPECT_EQ(list.Stringify(), "[\"x\",3,2.5]");
    TJson named;
    named.Put("x", "y");
    named.Put("n", 3);
    EXPECT_EQ(named.Stringify(), "{\"x\":\"y\",\"n\":3}");
}

// ---------------------------------------------------------------------------
// Reading

TEST(JsonReader, DocumentsAndTheirCompactText) {
    struct Case {
        const char* text;
        const char* written;
    };
    // The reader takes more than the writer produces. A trailing comma is dropped, duplicate names
    // are kept, literals match in any letter case, and integers may have a plus sign, leading
    // zeros or a hex prefix: 007 gives 7, $ff gives 255, X10 gives 16. An integer one past the
    // qint64 range turns into a number. An unknown escape such as \q loses its backslash, and
    // brackets inside strings do not count as structure.
    const Case cases[] = {
        {"{}", "{}"},
        {"{ }", "{}"},
        {"[]", "[]"},
        {" \r\n\t[ ] ", "[]"},
        {"[1,2,]", "[1,2]"},
        {"{\"a\":1,}", "{\"a\":1}"},
        {"[ 1 , \"x\" , null , true ]", "[1,\"x\",null,true]"},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
        {"[NULL,True,FALSE]", "[null,true,false]"},
        {"[+5,007,$ff,0x1F,X10,-0x10]", "[5,7,255,31,16,-16]"},
        {"[1.,.5,1e5,1E+2,-2.5e-3]", "[1,0.5,100000,100,-0.0025]"},
        {"[9223372036854775807,-9223372036854775808]", "[9223372036854775807,-9223372036854775808]"},
        {"[9223372036854775808]", "[9.22337203685478E18]"},
        {"[\"a\\qb\\/\\\"\\\\\"]", "[\"aqb\\/\\\"\\\\\"]"},
        {"[\"\\ud83d\\ude00\"]", "[\"\\ud83d\\ude00\"]"},
        {"[\"raw\ttab\"]", "[\"raw\\ttab\"]"},
        {"{\"a\":{\"b\":[{},[[]],{\"c\":\"}],{\"}]}}", "{\"a\":{\"b\":[{},[[]],{\"c\":\"}],{\"}]}}"},
        {"[\"x\",[1,{\"y\":[2,3]}],\"[\",\"{\"]", "[\"x\",[1,{\"y\":[2,3]}],\"[\",\"{\"]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReWritten(QString::fromUtf8(c.text)), QString::fromUtf8(c.written)) << c.text;
}

TEST(JsonReader, ParseErrors) {
    struct Case {
        // Holding the parser as a function lets one table aim its texts at five classes. The
        // lambdas below build a new object for each call, so a failed parse leaves nothing behind
        // for the next row.
        std::function<void(const QString&)> parse;
        const char* text;
        const char* message;
    };
    const auto json = [](const QString& s) { TJson().Parse(s); };
    const auto object = [](const QString& s) { TJsonObject().Parse(s); };
    const auto array = [](const QString& s) { TJsonArray().Parse(s); };
    const auto value = [](const QString& s) { TJsonValue().Parse(s); };
    const auto pair = [](const QString& s) { TJsonPair().Parse(s); };
    const Case cases[] = {
        {object, "[1,2]", "<TJsonObject>\"\" parse error: [1,2]"},
        {array, " {} ", "<TJsonArray>\"\" parse error: {}"},
        {json, "42", "<TJson>\"\" parse error: 42"},
        {json, "", "<TJson>\"\" parse error: "},
        {json, "{\"a\":1} x", "<TJson>\"\" parse error: {\"a\":1} x"},
        {json, "[1,,2]", "<TJsonValue>\"\" parse error: "},
        {json, "{,}", "<TJsonPair>\"\" parse error: "},
        {json, "[\"abc]", "<TJsonValue>\"\" parse error: \"abc"},
        {json, "[1,2", "<TJson>\"\" parse error: [1,2"},
        {json, "{\"a\":}", "<TJsonPair>\"\" parse error: \"a\":"},
        {json, "{\"a\":1:2}", "<TJsonPair>\"\" parse error: \"a\":1:2"},
        {json, "{a:1}", "<TJsonPair>\"\" parse error: a"},
        {json, "{\"port\": abc }", "<TJsonValue>\"port\" parse error: abc"},
        {json, "{\"params\":{\"x\" 1}}", "<TJsonPair>\"params\" parse error: \"x\" 1"},
        {json, "{\"p\":[1,{\"q\":[tru]}]}", "<TJsonValue>\"q\" parse error: tru"},
        {json, "[1e400]", "<TJsonValue>\"\" parse error: 1e400"},
        {json, "[0x8000000000000000]", "<TJsonValue>\"\" parse error: 0x8000000000000000"},
        {json, "[1e]", "<TJsonValue>\"\" parse error: 1e"},
        {json, "[-]", "<TJsonValue>\"\" parse error: -"},
        {json, "[nan,inf]", "<TJsonValue>\"\" parse error: nan"},
        {value, "  ", "<TJsonValue>\"\" parse error: "},
        {value, "\"", "<TJsonValue>\"\" parse error: \""},
        {pair, "\"a\"", "<TJsonPair>\"\" parse error: \"a\""},
        {value, "\"\\u00zz\"", "Invalid unicode \\u00zz"},
        {value, "\"\\u12\"", "Invalid unicode \\u12"},
        {json, "{\"a\\u0g00\":1}", "Invalid unicode \\u0g00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { c.parse(QString::fromUtf8(c.text)); }), QString::fromUtf8(c.message))
            << c.text;
}

TEST(JsonReader, ParseErrorQuotesOnlyTheStartOfALongText) {
    const QString head = QStringLiteral("{\"a\":[") + QString(400, u'1');
    for (const int extra : {0, 1, 100000}) {
        // The " x" after the closing brace makes the outermost object refuse the text, so the
        // whole of it is what gets quoted. With extra at 0 it has 6 + 400 + 4 = 410 characters and
        // the message is already cut, so the test relies on JsonErrorTextMax being below 410.
        const QString text = head + QString(extra, u'2') + QStringLiteral("]} x");
        const QString error = ErrorOf([&] { TJsonObject().Parse(text); });
        const QString quoted = QStringLiteral("<TJsonObject>\"\" parse error: ") +
                               text.left(JsonErrorTextMax) +
                               QStringLiteral("... (%1 characters)").arg(text.size());
        EXPECT_EQ(error, quoted) << extra;
    }
    // Up to the limit the whole text is quoted.
    const QString shortText = QString(JsonErrorTextMax, u'x');
    // A run of x is no JSON value, so it is refused. At exactly the limit there must be neither
    // dots nor a character count.
    EXPECT_EQ(ErrorOf([&] { TJsonValue().Parse(shortText); }),
              QStringLiteral("<TJsonValue>\"\" parse error: ") + shortText);
}

TEST(JsonReader, ValueLimitRefusesALargerDocumentWhileReading) {
    // Members and items, nested ones included: "a", 1, 2, 3, "b", "c" are 6 values.
    const QString text = QStringLiteral(R"({"a":[1,2,3],"b":{"c":null}})");
    struct TCase {
        qint64 Max;
        bool Accepted;
    } cases[] = {{6, true}, {1000, true}, {5, false}, {0, false}};
    // The limit is inclusive, so 6 values pass with a Max of 6 and fail with 5. Zero means that no
    // value is allowed, not that there is no limit. The root object itself is not counted.
    for (const TCase& c : cases) {
        TJsonObject object;
        if (c.Accepted) {
            object.Parse(text, c.Max);
            EXPECT_EQ(object.Stringify(), text);
        } else {
            const QString error = ErrorOf([&] { object.Parse(text, c.Max); });
            EXPECT_TRUE(error.contains(QStringLiteral("Too many values"))) << c.Max << error.toStdString();
        }
    }
}

TEST(JsonReader, BareScalarsOnlyInValues) {
    TJsonValue value;
    value.Parse(" 42 ");
    EXPECT_EQ(value.ValueType(), jvInteger);
    EXPECT_EQ(value.AsInteger(), 42);
    // The same value is parsed a second time, so the integer 42 has to give way to the string
    // without a Clear in between.
    value.Parse("\"x\"");
    EXPECT_EQ(value.AsString(), "x");
    EXPECT_EQ(ErrorOf([] { TJson().Parse("42"); }), "<TJson>\"\" parse error: 42");
}

TEST(JsonReader, Literals) {
    struct Case {
        const char* text;
        TJsonValueType type;
        bool boolean;
    };
    const Case cases[] = {{"NULL", jvNull, false},   {"null", jvNull, false},
                          {"True", jvBoolean, true}, {"FALSE", jvBoolean, false},
                          {"tRuE", jvBoolean, true}, {"false", jvBoolean, false}};
    for (const Case& c : cases) {
        TJsonValue value;
        value.Parse(c.text);
        EXPECT_EQ(value.ValueType(), c.type) << c.text;
        // Reading null as a boolean must answer false and not raise an error.
        EXPECT_EQ(value.AsBoolean(), c.boolean) << c.text;
    }
}

TEST(JsonReader, ValueTyping) {
    struct Case {
        const char* text;
        TJsonValueType type;
    };
    // Objects, arrays and strings are judged by their outer marks alone: {x} counts as an object
    // although its content is no pair, so a kind returned here does not promise that Parse will
    // succeed. Integers one step outside the qint64 range become numbers. 1e-400 is too small for
    // a double and still counts as a number, whereas the reader refuses 1e400. A prefix without
    // digits, such as $ or 0x, has no kind.
    const Case cases[] = {
        {"{}", jvObject},
        {" {x} ", jvObject},
        {"[]", jvArray},
        {"\"\"", jvString},
        {"\"a\"b\"", jvString},
        {"nuLL", jvNull},
        {"TRUE", jvBoolean},
        {"0", jvInteger},
        {"-0", jvNumber}, // -0, which no integer holds
        {"+12", jvInteger},
        {"0012", jvInteger},
        {"$7FFFFFFFFFFFFFFF", jvInteger},
        {"0XaB", jvInteger},
        {"xF", jvInteger},
        {"-9223372036854775808", jvInteger},
        {"-9223372036854775809", jvNumber},
        {"9223372036854775808", jvNumber},
        {"1.5", jvNumber},
        {"1e3", jvNumber},
        {"1e-400", jvNumber},
        {"1.2.3", jvNone},
        {"$", jvNone},
        {"0x", jvNone},
        {"1 2", jvNone},
        {"'a'", jvNone},
        {"{", jvNone},
        {"\"", jvNone},
        {"", jvNone},
        {"nul", jvNone},
        {"truee", jvNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TJsonBase::AnalyzeJsonValueType(QString::fromUtf8(c.text)), c.type) << c.text;
}

TEST(JsonReader, Predicates) {
    // The object, array and string checks ignore surrounding blanks, while the integer and boolean
    // checks do not: " 10" and " true" are refused. A caller has to trim before using those two.
    EXPECT_TRUE(TJsonBase::IsJsonObject(" {} "));
    EXPECT_FALSE(TJsonBase::IsJsonObject("{"));
    EXPECT_TRUE(TJsonBase::IsJsonArray("\n[1]\t"));
    EXPECT_TRUE(TJsonBase::IsJsonString(" \"x\" "));
    EXPECT_FALSE(TJsonBase::IsJsonString("\""));
    EXPECT_TRUE(TJsonBase::IsJsonInteger("$10"));
    EXPECT_FALSE(TJsonBase::IsJsonInteger(" 10")); // not trimmed
    EXPECT_FALSE(TJsonBase::IsJsonInteger("1.0"));
    EXPECT_TRUE(TJsonBase::IsJsonNumber("1.0"));
    EXPECT_TRUE(TJsonBase::IsJsonNumber("10"));
    // Every decimal integer also passes as a number, but hex is accepted by the integer check
    // alone.
    EXPECT_FALSE(TJsonBase::IsJsonNumber("0x10"));
    EXPECT_TRUE(TJsonBase::IsJsonBoolean("FaLsE"));
    EXPECT_FALSE(TJsonBase::IsJsonBoolean(" true"));
    EXPECT_TRUE(TJsonBase::IsJsonNull("Null"));
}

TEST(JsonReader, Split) {
    struct Case {
        const char* text;
        char delimiter;
        QStringList segments;
    };
    // A delimiter counts only outside strings and brackets, and segments come back trimmed. An
    // empty segment in the middle is kept but one at the very end is dropped, so "a,,b" gives
    // three segments and "a,b," gives two. That agrees with the reader, which accepts [1,2,] and
    // refuses [1,,2]. A bracket or quote that finds no partner swallows the rest of the text,
    // delimiters included.
    const Case cases[] = {
        {"a,b", ',', {"a", "b"}},
        {" a , b ", ',', {"a", "b"}},
        {"a,,b", ',', {"a", "", "b"}},
        {"a,b,", ',', {"a", "b"}},
        {",", ',', {""}},
        {"", ',', {}},
        {"[1,2],{\"a\":[3,4]},\"x,y\"", ',', {"[1,2]", "{\"a\":[3,4]}", "\"x,y\""}},
        {"\"a\\\",b\",c", ',', {"\"a\\\",b\"", "c"}},
        {"\"abc,def", ',', {"\"abc,def"}},
        {"[1,},2", ',', {"[1,},2"}}, // "}" does not close "["
        {"{[}],x", ',', {"{[}],x"}}, // inside "[" the "}" is ordinary: no partner
        {"{\"]\":[\"}\"]},x", ',', {"{\"]\":[\"}\"]}", "x"}},
        {"\"a\":{\"b\":1}", ':', {"\"a\"", "{\"b\":1}"}},
        {"\"a:b\":\"c:d\"", ':', {"\"a:b\"", "\"c:d\""}},
    };
    for (const Case& c : cases) {
        // Starting from a filled list shows that Split appends and does not clear. A caller that
        // reuses a list has to empty it first.
        QStringList segments{"kept"};
        TJsonBase::Split(QString::fromUtf8(c.text), QChar(c.delimiter), segments);
        EXPECT_EQ(segments, QStringList{"kept"} + c.segments) << c.text;
    }
}

TEST(JsonReader, Decode) {
    EXPECT_EQ(TJsonBase::Decode("a\\bb\\fc\\nd\\re\\tf"), QString::fromUtf8("a\bb\fc\nd\re\tf"));
    EXPECT_EQ(TJsonBase::Decode("\\q\\/\\\"\\\\"), "q/\"\\");
    EXPECT_EQ(TJsonBase::Decode("\\u00E9\\u00e9"), QString::fromUtf8("éé"));
    // Each escape yields one UTF-16 unit, and the two surrogates form the character simply by
    // standing next to each other in the QString.
    EXPECT_EQ(TJsonBase::Decode("\\ud83d\\ude00"), QString::fromUtf8("\xF0\x9F\x98\x80"));
    // A backslash with nothing after it is kept as it is, although one before an unknown character
    // is dropped.
    EXPECT_EQ(TJsonBase::Decode("end\\"), "end\\");
    EXPECT_EQ(ErrorOf([] { TJsonBase::Decode("\\u"); }), "Invalid unicode \\u");
    // A general number parser would take -123 as a signed value. The minus is no hex digit, so the
    // escape has to be refused.
    EXPECT_EQ(ErrorOf([] { TJsonBase::Decode("\\u-123"); }), "Invalid unicode \\u-123");
}

TEST(JsonReader, ParseKeepsWhatItAppendedBeforeAnError) {
    TJsonArray array;
    array.Put(99);
    EXPECT_FALSE(ErrorOf([&] { array.Parse("[1,2,x,4]"); }).isEmpty());
    // The old 99 goes first, then items are appended one at a time. The third is already in the
    // array when its text x fails, so it stays as an empty value, and 4 is never reached. After a
    // failed Parse the content is therefore partial, neither the old one nor none.
    ASSERT_EQ(array.Count(), 3);
    EXPECT_EQ(array.Items(1)->AsInteger(), 2);
    EXPECT_EQ(array.Items(2)->ValueType(), jvNone);
}

TEST(JsonReader, ParseReplacesContent) {
    TJsonObject object;
    object.Parse("{\"a\":1}");
    object.Parse("{\"b\":2}");
    EXPECT_EQ(object.Stringify(), "{\"b\":2}");
    TJson json;
    json.Parse("[1]");
    // The second text has the other root kind, so Parse must drop the array root instead of
    // refusing the object as Put with a name would.
    json.Parse("{\"x\":[]}");
    EXPECT_EQ(json.StructType(), jsObject);
    EXPECT_EQ(json.Stringify(), "{\"x\":[]}");
}

// ---------------------------------------------------------------------------
// Reading and setting values as types

TEST(JsonValueTypes, ReadingAsTypes) {
    // std::nullopt: the reading is a conversion error (checked in ConversionErrorsOfText).
    struct Case {
        const char* text;
        const char* asString;
        std::optional<qint64> asInteger;
        std::optional<double> asNumber;
        bool asBoolean;
    };
    // Text is converted strictly: the leading blank in " 1.5e1" already makes both numeric
    // readings fail, and hex text reads as an integer only. Fractions are cut toward zero, so
    // -2.75 gives -2. As booleans, numbers are true when not zero, tested before any cutting: 1e-5
    // is true although its integer is 0. A string is true only when it spells true, so "12" is
    // false.
    const Case cases[] = {
        {"null", "", 0, 0, false},
        {"\"12\"", "12", 12, 12, false},
        {"\" 1.5e1\"", " 1.5e1", std::nullopt, std::nullopt, false},
        {"\"$1f\"", "$1f", 31, std::nullopt, false},
        {"\"TRUE\"", "TRUE", std::nullopt, std::nullopt, true},
        {"-42", "-42", -42, -42, true},
        {"0", "0", 0, 0, false},
        {"2.75", "2.75", 2, 2.75, true},
        {"-2.75", "-2.75", -2, -2.75, true},
        {"1e-5", "1E-5", 0, 1e-5, true},
        {"true", "true", 1, 1, true},
        {"false", "false", 0, 0, false},
    };
    for (const Case& c : cases) {
        TJsonValue value;
        value.Parse(c.text);
        EXPECT_EQ(value.AsString(), QString::fromUtf8(c.asString)) << c.text;
        if (c.asInteger)
            EXPECT_EQ(value.AsInteger(), *c.asInteger) << c.text;
        else
            EXPECT_FALSE(ErrorOf([&] { value.AsInteger(); }).isEmpty()) << c.text;
        if (c.asNumber)
            EXPECT_EQ(value.AsNumber(), *c.asNumber) << c.text;
        else
            EXPECT_FALSE(ErrorOf([&] { value.AsNumber(); }).isEmpty()) << c.text;
        EXPECT_EQ(value.AsBoolean(), c.asBoolean) << c.text;
    }
    // A value that was never set reads as an empty text, zero or false in every type, without an
    // error.
    TJsonValue none;
    EXPECT_EQ(none.AsString(), "");
    EXPECT_EQ(none.AsInteger(), 0);
    EXPECT_EQ(none.AsNumber(), 0);
    EXPECT_FALSE(none.AsBoolean());
}

// -0 goes out as "-0" and comes back with its sign, alone and inside a document; "0" stays 0.
TEST(JsonValueTypes, NegativeZeroKeepsItsSign) {
    TJsonObject object;
    object.Put("z", -0.0);
    object.Put("p", 0.0);
    const QString text = object.Stringify();
    EXPECT_EQ(text, "{\"z\":-0,\"p\":0}");
    TJsonObject back;
    back.Parse(text);
    // -0.0 == 0.0 holds in floating point, so an equality check would pass even with the sign
    // lost; only the sign bit shows it.
    EXPECT_TRUE(std::signbit(back.Values("z")->AsNumber()));
    EXPECT_FALSE(std::signbit(back.Values("p")->AsNumber()));
    EXPECT_EQ(back.Values("z")->AsInteger(), 0);
    EXPECT_EQ(back.Values("p")->ValueType(), jvInteger);
}

TEST(JsonValueTypes, ConversionErrorsOfText) {
    TJsonObject object;
    object.Put("port", "abc");
    object.Put("hex", "$1f");
    object.Put("big", 1e20);
    const QString port = ErrorOf([&] { object.Values("port")->AsInteger(); });
    // Just the start of the message is compared, so the wording after the colon may change as long
    // as the offending text stays in it.
    EXPECT_TRUE(port.startsWith("<TJsonValue>\"port\" conversion error: ")) << port.toStdString();
    EXPECT_TRUE(port.contains("abc"));
    EXPECT_TRUE(ErrorOf([&] { object.Values("port")->AsNumber(); }).startsWith("<TJsonValue>\"port\""));
    EXPECT_TRUE(ErrorOf([&] { object.Values("hex")->AsNumber(); }).startsWith("<TJsonValue>\"hex\""));
    // 1e20 lies above the largest qint64, about 9.2e18, and has to raise an error, because a plain
    // cast of such a double is undefined behaviour in C++.
    EXPECT_TRUE(ErrorOf([&] { object.Values("big")->AsInteger(); }).startsWith("<TJsonValue>\"big\""));
    TJsonValue nan;
    // NaN compares false with any bound, so a range check written as two plain comparisons would
    // let it through to the cast.
    nan.AsNumber(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(ErrorOf([&] { nan.AsInteger(); }).startsWith("<TJsonValue>\"\" conversion error"));
}

TEST(JsonValueTypes, ValueTypeErrorsNameTheEnclosingPair) {
    TJson json;
    json.Parse("{\"params\":{\"list\":[[1]]},\"x\":[{}]}");
    TJsonValue* params = json.Values("params");
    // An object converts to no scalar type, not even to a boolean, and asking it for an array
    // raises an error instead of replacing its content.
    EXPECT_EQ(ErrorOf([&] { params->AsString(); }),
              "<TJsonValue>\"params\" value type error: jvObject to jvString");
    EXPECT_EQ(ErrorOf([&] { params->AsInteger(); }),
              "<TJsonValue>\"params\" value type error: jvObject to jvInteger");
    EXPECT_EQ(ErrorOf([&] { params->AsNumber(); }),
              "<TJsonValue>\"params\" value type error: jvObject to jvNumber");
    EXPECT_EQ(ErrorOf([&] { params->AsBoolean(); }),
              "<TJsonValue>\"params\" value type error: jvObject to jvBoolean");
    EXPECT_EQ(ErrorOf([&] { params->AsArray(); }),
              "<TJsonValue>\"params\" value type error: jvObject to jvArray");
    // An array item inside an array inside pair "list" names "list".
    TJsonValue* inner = params->AsObject()->Values("list")->AsArray()->Items(0)->AsArray()->Items(0);
    EXPECT_EQ(ErrorOf([&] { inner->AsObject(); }),
              "<TJsonValue>\"list\" value type error: jvInteger to jvObject");
    EXPECT_EQ(ErrorOf([&] { json.Values("x")->AsArray()->Items(0)->AsString(); }),
              "<TJsonValue>\"x\" value type error: jvObject to jvString");
    // With no pair anywhere above it, the value is reported under an empty name.
    TJsonValue root;
    root.AsString("s");
    EXPECT_EQ(ErrorOf([&] { root.AsArray(); }), "<TJsonValue>\"\" value type error: jvString to jvArray");
}

TEST(JsonValueTypes, Setters) {
    TJsonValue value;
    value.AsObject()->Put("a", 1);
    EXPECT_EQ(value.ValueType(), jvObject);
    // A setter replaces whatever the value held, here a whole object, so pointers obtained earlier
    // from AsObject must not be used after it.
    value.AsString("x");
    EXPECT_EQ(value.ValueType(), jvString);
    EXPECT_EQ(value.Stringify(), "\"x\"");
    value.AsInteger(5);
    EXPECT_EQ(value.AsString(), "5");
    value.AsNumber(0.5);
    EXPECT_EQ(value.Stringify(), "0.5");
    value.AsBoolean(true);
    EXPECT_EQ(value.Stringify(), "true");
    value.IsNull(true);
    EXPECT_EQ(value.ValueType(), jvNull);
    EXPECT_TRUE(value.IsNull());
    EXPECT_FALSE(value.IsEmpty());
    // Taking null away leaves the value empty, and taking empty away a few lines below leaves it
    // null: each flag, when cleared, falls back to the other kind.
    value.IsNull(false);
    EXPECT_EQ(value.ValueType(), jvNone);
    EXPECT_TRUE(value.IsEmpty());
    value.IsEmpty(false);
    EXPECT_EQ(value.ValueType(), jvNull);
    value.IsEmpty(true);
    EXPECT_EQ(value.ValueType(), jvNone);
    // AsArray without an argument turns an empty value into an array in place. On a value that
    // already holds another kind it raises an error.
    value.AsArray()->Put(1);
    EXPECT_EQ(value.Stringify(), "[1]");
    value.Clear();
    EXPECT_EQ(value.ValueType(), jvNone);
    EXPECT_EQ(value.Stringify(), "null");
}

TEST(JsonValueTypes, ValuesThenAsObjectCreatesTheMember) {
    TJsonObject object;
    object.Values("Params")->AsObject()->Put("host", "h");
    // The lookup ignores case, so this reaches the object made on the line before and adds a
    // second member to it. The name keeps the spelling it was first given.
    object.Values("PARAMS")->AsObject()->Put("port", 1);
    EXPECT_EQ(object.Stringify(), "{\"Params\":{\"host\":\"h\",\"port\":1}}");
}

// ---------------------------------------------------------------------------
// Containers

TEST(JsonObjectOps, FindIsCaseInsensitiveForAsciiOnly) {
    TJsonObject object;
    object.Put("Teble_Name", "t");
    object.Put(QString::fromUtf8("é"), 1);
    EXPECT_EQ(object.Find("teble_name"), 0);
    EXPECT_EQ(object.Find("TEBLE_NAME"), 0);
    EXPECT_EQ(object.Find(QString::fromUtf8("é")), 1);
    // Case is folded for ASCII letters alone, so É and é are different names. The next check shows
    // that a name has to match in full, not just by its beginning.
    EXPECT_EQ(object.Find(QString::fromUtf8("É")), -1);
    EXPECT_EQ(object.Find("teble"), -1);
}

TEST(JsonObjectOps, DuplicatesAndPutNeverReplaces) {
    TJsonObject object;
    object.Parse("{\"a\":1,\"a\":2}");
    EXPECT_EQ(object.Values("A")->AsInteger(), 1);
    // Put appends without looking for the name, so a reader asking for "a" still gets the first
    // value, 1, and not this new 3. To replace a value, set it through Values.
    object.Put("a", 3);
    EXPECT_EQ(object.Count(), 3);
    EXPECT_EQ(object.Stringify(), "{\"a\":1,\"a\":2,\"a\":3}");
    // Deleting by name removes the first match only. Of the three members called "a", the two
    // later ones remain.
    object.Delete("A");
    EXPECT_EQ(object.Stringify(), "{\"a\":2,\"a\":3}");
}

TEST(JsonObjectOps, ValuesAutoAdd) {
    TJsonObject object;
    EXPECT_TRUE(object.AutoAdd());
    EXPECT_EQ(object.Values("missing")->ValueType(), jvNone);
    EXPECT_EQ(object.Stringify(), "{\"missing\":null}");
    // With adding switched off, a missing name raises an error and leaves the object as it was,
    // while names that exist are still found.
    object.AutoAdd(false);
    EXPECT_EQ(ErrorOf([&] { object.Values("other"); }), "<TJsonObject>other not found");
    EXPECT_EQ(object.Count(), 1);
    EXPECT_EQ(object.Values("MISSING"), object.Items(0)->Value());
}

TEST(JsonObjectOps, MemberFindsWithoutAdding) {
    TJsonObject object;
    object.Parse("{\"Teble_Name\":\"t\",\"a\":1,\"a\":2}");
    // The const reference selects the const overload of Member. Both overloads must answer a
    // missing name with nullptr, even though Values on this same object would add it.
    const TJsonObject& reader = object;
    EXPECT_EQ(reader.Member("TEBLE_NAME"), object.Items(0)->Value());
    EXPECT_EQ(object.Member("teble_name"), object.Items(0)->Value());
    EXPECT_EQ(reader.Member("A")->AsInteger(), 1);
    EXPECT_EQ(reader.Member("missing"), nullptr);
    EXPECT_EQ(object.Member("missing"), nullptr);
    EXPECT_EQ(object.Count(), 3);
}

TEST(JsonValueTypes, ConstReadingLeavesTheValueAsItIs) {
    const TJsonValue none;
    // A const value cannot be turned into an object or array, so an empty one is handed out for
    // reading and the kind stays jvNone. The non-const AsObject would change the value here.
    EXPECT_EQ(none.AsObject()->Count(), 0);
    EXPECT_EQ(none.AsArray()->Count(), 0);
    EXPECT_EQ(none.ValueType(), jvNone);

    TJson json;
    json.Parse("{\"o\":{\"k\":1},\"l\":[1,2],\"s\":\"x\"}");
    // Going through a const root keeps the whole chain on the const overloads. A wrong kind still
    // raises an error there; only an empty value is read as an empty container.
    const TJsonObject& root = *json.JsonObject();
    EXPECT_EQ(root.Member("o")->AsObject()->Member("k")->AsInteger(), 1);
    EXPECT_EQ(root.Member("l")->AsArray()->Items(1)->AsInteger(), 2);
    EXPECT_EQ(ErrorOf([&] { root.Member("s")->AsObject(); }),
              "<TJsonValue>\"s\" value type error: jvString to jvObject");
    EXPECT_EQ(ErrorOf([&] { root.Member("o")->AsArray(); }),
              "<TJsonValue>\"o\" value type error: jvObject to jvArray");
    EXPECT_EQ(json.Stringify(), "{\"o\":{\"k\":1},\"l\":[1,2],\"s\":\"x\"}");
}

TEST(JsonObjectOps, AddInsertDelete) {
    TJsonObject object;
    object.Add("b");
    object.Insert(0, "a");
    // Position 2 equals Count at this point, so the insert appends. Insert returns the new pair,
    // whose value starts out empty.
    object.Insert(2, "c")->Value()->AsInteger(3);
    EXPECT_EQ(object.Stringify(), "{\"a\":null,\"b\":null,\"c\":3}");
    object.Delete(1);
    EXPECT_EQ(object.Stringify(), "{\"a\":null,\"c\":3}");
    EXPECT_EQ(ErrorOf([&] { object.Delete("x"); }), "<TJsonObject>\"x\" not found");
    object.Clear();
    EXPECT_EQ(object.Count(), 0);
    EXPECT_EQ(object.Stringify(), "{}");
}

TEST(JsonContainers, RangeErrors) {
    TJsonArray array;
    array.Put(1);
    TJsonObject object;
    object.Put("a", 1);
    TJson json;
    json.Put(1);
    // Each container holds one element, so 0 is the only index to read or delete, while Insert
    // also takes 1. The document passes Get and Delete on to its array, which is why those errors
    // name TJsonArray too.
    const std::function<void()> actions[] = {
        [&] { array.Items(1); },  [&] { array.Items(-1); },  [&] { array.Delete(1); },
        [&] { array.Insert(2); }, [&] { array.Insert(-1); }, [&] { std::as_const(array).Items(5); },
        [&] { json.Get(1); },     [&] { json.Delete(3); },
    };
    // The streamed part runs only if the check fails, so in a passing run each action is executed
    // once.
    for (const auto& action : actions)
        EXPECT_TRUE(ErrorOf(action).startsWith("<TJsonArray>index ")) << ErrorOf(action).toStdString();
    const std::function<void()> objectActions[] = {[&] { object.Items(1); }, [&] { object.Delete(-1); },
                                                   [&] { object.Insert(2, "x"); }};
    for (const auto& action : objectActions)
        EXPECT_TRUE(ErrorOf(action).startsWith("<TJsonObject>index ")) << ErrorOf(action).toStdString();
    // A refused Insert or Delete must leave the content untouched.
    EXPECT_EQ(array.Count(), 1);
    EXPECT_EQ(object.Count(), 1);
    // Insert accepts Count itself.
    array.Insert(1)->AsInteger(2);
    EXPECT_EQ(array.Stringify(), "[1,2]");
}

TEST(JsonArrayOps, AddInsertDeleteMerge) {
    TJsonArray array;
    array.Add();
    array.Insert(0)->AsString("first");
    array.Put(TJsonNull::null);
    EXPECT_EQ(array.Stringify(), "[\"first\",null,null]");
    array.Delete(0);
    EXPECT_EQ(array.Count(), 2);
    TJsonArray other;
    other.Parse("[1,{\"a\":[2]}]");
    // Merge appends deep copies: the change made to the other array two lines below does not show
    // up here.
    array.Merge(other);
    EXPECT_EQ(array.Stringify(), "[null,null,1,{\"a\":[2]}]");
    other.Items(1)->AsObject()->Put("b", 1);
    EXPECT_EQ(array.Stringify(), "[null,null,1,{\"a\":[2]}]");
    // Merging an array into itself has to stop at the count it had at the start, turning 4 items
    // into 8. A loop up to the growing count would not end.
    array.Merge(array);
    EXPECT_EQ(array.Stringify(), "[null,null,1,{\"a\":[2]},null,null,1,{\"a\":[2]}]");
    array.Clear();
    EXPECT_EQ(array.Stringify(), "[]");
}

TEST(JsonObjectOps, MergeAndPutPair) {
    TJsonObject object;
    object.Put("a", 1);
    TJsonObject addition;
    addition.Parse("{\"a\":2,\"b\":{\"c\":3}}");
    // Merge keeps both members called "a", in order, instead of overwriting the first; like Put it
    // never replaces.
    object.Merge(addition);
    EXPECT_EQ(object.Stringify(), "{\"a\":1,\"a\":2,\"b\":{\"c\":3}}");
    TJsonPair pair(nullptr, "p");
    pair.Value()->AsArray()->Put("x");
    TJsonValue* put = object.Put(pair);
    // The returned value belongs to the new pair inside the object, not to the pair passed in, so
    // changes made through it reach the object.
    EXPECT_EQ(put->Owner(), object.Items(3));
    pair.Value()->AsArray()->Put("y");
    EXPECT_EQ(object.Values("p")->Stringify(), "[\"x\"]");
    object.Merge(object);
    EXPECT_EQ(object.Count(), 8);
}

// ---------------------------------------------------------------------------
// Copies and ownership

TEST(JsonCopies, DeepCopiesAreIndependent) {
    TJsonObject source;
    source.Parse("{\"a\":[1,{\"b\":\"c\"}]}");
    TJsonArray array;
    array.Put(source);
    TJsonObject object;
    object.Put("copy", source);
    TJsonValue value;
    value.AsObject(source);
    TJsonObject assigned;
    assigned.Assign(&source);
    // The source is changed at two depths after four kinds of copy were taken. A copy that shared
    // even an inner node would show the added "d".
    source.Values("a")->AsArray()->Items(1)->AsObject()->Put("d", 1);
    source.Put("e", 2);
    const QString original = "{\"a\":[1,{\"b\":\"c\"}]}";
    EXPECT_EQ(array.Items(0)->Stringify(), original);
    EXPECT_EQ(object.Values("copy")->Stringify(), original);
    EXPECT_EQ(value.Stringify(), original);
    EXPECT_EQ(assigned.Stringify(), original);
    // And the other way round: changing a copy leaves the source alone.
    assigned.Clear();
    array.Items(0)->AsObject()->Delete("a");
    EXPECT_EQ(source.Count(), 2);
    EXPECT_EQ(source.Values("a")->AsArray()->Count(), 2);
}

TEST(JsonCopies, AssignKinds) {
    TJsonObject object;
    object.Put("a", 1);
    TJsonArray array;
    array.Put("x");
    TJsonValue value;
    value.Assign(&object);
    EXPECT_EQ(value.ValueType(), jvObject);
    value.Assign(&array);
    EXPECT_EQ(value.Stringify(), "[\"x\"]");
    TJsonValue scalar;
    scalar.AsNumber(1.5);
    value.Assign(&scalar);
    EXPECT_EQ(value.ValueType(), jvNumber);
    EXPECT_EQ(value.AsNumber(), 1.5);

    TJsonPair pair(nullptr, "n");
    pair.Value()->AsObject()->Put("k", true);
    TJsonPair other(nullptr, "old");
    other.Value()->AsInteger(3);
    // Assigning a pair takes over its name as well as its value; "old" and 3 are both gone.
    other.Assign(&pair);
    EXPECT_EQ(other.Stringify(), "\"n\":{\"k\":true}");

    TJson json;
    json.Assign(&array);
    EXPECT_EQ(json.StructType(), jsArray);
    json.Assign(&object);
    EXPECT_EQ(json.Stringify(), "{\"a\":1}");
    value.Assign(&array);
    // A document accepts a value that holds an array or object and takes that container as its
    // root.
    json.Assign(&value);
    EXPECT_EQ(json.Stringify(), "[\"x\"]");
    TJson other_json;
    other_json.Assign(&json);
    EXPECT_EQ(other_json.Stringify(), "[\"x\"]");
    const TJson noRoot;
    // Assigning a document without a root is valid and empties the target, while a null pointer as
    // the source raises an error.
    other_json.Assign(&noRoot);
    EXPECT_EQ(other_json.StructType(), jsNone);
}

TEST(JsonCopies, AssignErrors) {
    TJsonObject object;
    TJsonArray array;
    TJsonPair pair;
    TJsonValue value;
    TJson json;
    TJsonValue scalar;
    scalar.AsInteger(1);
    struct Case {
        TJsonBase* target;
        const TJsonBase* source;
        const char* message;
    };
    // The calls go through TJsonBase pointers, so the compiler accepts every combination and the
    // mismatch has to be caught at run time. The relation is one-sided: a document takes a
    // container held in a value, but a value does not take a document. A null source is reported
    // as nil.
    const Case cases[] = {
        {&array, &object, "<TJsonArray>assign error: TJsonObject to TJsonArray"},
        {&array, nullptr, "<TJsonArray>assign error: nil to TJsonArray"},
        {&object, &array, "<TJsonObject>assign error: TJsonArray to TJsonObject"},
        {&pair, &value, "<TJsonPair>assign error: TJsonValue to TJsonPair"},
        {&value, nullptr, "<TJsonValue>assign error: nil to TJsonValue"},
        {&value, &pair, "<TJsonValue>assign error: TJsonPair to TJsonValue"},
        {&value, &json, "<TJsonValue>assign error: TJson to TJsonValue"},
        {&json, &scalar, "<TJson>assign error: TJsonValue to TJson"},
        {&json, &pair, "<TJson>assign error: TJsonPair to TJson"},
        {&json, nullptr, "<TJson>assign error: nil to TJson"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { c.target->Assign(c.source); }), QString::fromUtf8(c.message)) << c.message;
}

// Copying a node into its own container or from its own subtree must not read freed nodes.
TEST(JsonCopies, SourceInsideTheTarget) {
    TJsonValue value;
    value.AsObject()->Put("a", "x");
    // The source is a child of the target, so its content has to be copied out before the target
    // lets go of its old object.
    value.Assign(value.AsObject()->Values("a"));
    EXPECT_EQ(value.Stringify(), "\"x\"");

    value.AsObject(TJsonObject());
    value.AsObject()->Values("inner")->AsArray()->Put(1);
    TJsonArray* inner = value.AsObject()->Values("inner")->AsArray();
    // The array passed in lives inside the object this call replaces. Once it returns, inner no
    // longer points at anything usable.
    value.AsArray(*inner);
    EXPECT_EQ(value.Stringify(), "[1]");

    TJsonArray array;
    array.Put(1);
    // The copy has to be complete before it is appended, so the array [1] becomes [1,[1]] and does
    // not contain itself. The next Put passes one of the array's own items, which has to stay
    // readable while the array grows.
    array.Put(array);
    array.Put(*array.Items(1));
    EXPECT_EQ(array.Stringify(), "[1,[1],[1]]");

    TJson json;
    json.Parse("{\"a\":{\"b\":[2]}}");
    // The new root comes from below the old one, so it must be detached or copied before the old
    // root goes.
    json.Assign(json.Values("a"));
    EXPECT_EQ(json.Stringify(), "{\"b\":[2]}");
    json.Put("self", json);
    EXPECT_EQ(json.Stringify(), "{\"b\":[2],\"self\":{\"b\":[2]}}");

    TJsonPair pair(nullptr, "p");
    pair.Value()->AsObject()->Put("q", 5);
    // Both the new name and the new value come from a pair nested in the one being overwritten, so
    // neither may be replaced while the other is still to be read.
    pair.Assign(pair.Value()->AsObject()->Items(0));
    EXPECT_EQ(pair.Stringify(), "\"q\":5");

    // Texts handed in by reference from the part of the tree being replaced.
    TJsonValue holder;
    holder.AsObject()->Add(QString::fromUtf8("um nome bem comprido para não caber em nada pequeno"));
    holder.AsString(holder.AsObject()->Items(0)->Name());
    EXPECT_EQ(holder.AsString(), QString::fromUtf8("um nome bem comprido para não caber em nada pequeno"));
    TJsonPair named(nullptr, "\"key\":[1,\"two\",{\"three\":3}]");
    // The text being parsed is the pair's own name, which the parse overwrites with "key". Reading
    // on from that name after the change would lose the array behind the colon.
    named.Parse(named.Name());
    EXPECT_EQ(named.Stringify(), "\"key\":[1,\"two\",{\"three\":3}]");
}

TEST(JsonCopies, OwnerLinks) {
    TJson json;
    json.Parse("{\"a\":[{\"b\":1}]}");
    TJsonObject* root = json.JsonObject();
    EXPECT_EQ(json.Owner(), nullptr);
    // The chain runs from the document to its root container, then through pair, value, container
    // and item. Error messages depend on it to find the enclosing name, so a copy with a stale
    // owner would report the wrong one.
    EXPECT_EQ(root->Owner(), &json);
    TJsonPair* a = root->Items(0);
    EXPECT_EQ(a->Owner(), root);
    EXPECT_EQ(a->Value()->Owner(), a);
    TJsonArray* list = a->Value()->AsArray();
    EXPECT_EQ(list->Owner(), a->Value());
    EXPECT_EQ(list->Items(0)->Owner(), list);
    EXPECT_EQ(list->Items(0)->AsObject()->Owner(), list->Items(0));

    // Copies point at their new parents, also after being moved into place.
    TJsonValue value;
    value.Assign(root);
    EXPECT_EQ(value.AsObject()->Owner(), &value);
    EXPECT_EQ(value.AsObject()->Items(0)->Owner(), value.AsObject());
    TJsonPair pair;
    pair.Assign(a);
    EXPECT_EQ(pair.Value()->AsArray()->Owner(), pair.Value());
    TJsonArray array;
    TJsonValue* put = array.Put(*a->Value());
    // An array item is owned by the array directly, whereas a member's value is owned by its pair.
    // Putting the same content in another place therefore changes the kind of its owner.
    EXPECT_EQ(put->Owner(), &array);
    EXPECT_EQ(put->AsArray()->Owner(), put);
    TJson copy;
    copy.Assign(&json);
    EXPECT_EQ(copy.JsonObject()->Owner(), &copy);
    TJsonValue* got = copy.Get(0);
    // On a document with an object root, Get by position returns the value of the pair at that
    // position, and the owner of that value is the pair.
    EXPECT_EQ(got->Owner(), copy.JsonObject()->Items(0));
    const TJsonObject* constRoot = root;
    EXPECT_EQ(constRoot->Items(0), a);
}

// ---------------------------------------------------------------------------
// Documents

TEST(JsonDocument, RootByFirstUse) {
    TJson json;
    EXPECT_EQ(json.StructType(), jsNone);
    EXPECT_EQ(json.Count(), 0);
    // Access by position needs an existing root and must not create one, which the jsNone check at
    // the end of this block confirms. Access by name, further down, does create one.
    EXPECT_EQ(ErrorOf([&] { json.Get(0); }), "<TJson>json struct type is jsNone");
    EXPECT_EQ(ErrorOf([&] { json.Delete(0); }), "<TJson>json struct type is jsNone");
    EXPECT_EQ(ErrorOf([&] { json.Delete("x"); }), "<TJson>json struct type is not jsObject");
    EXPECT_EQ(json.StructType(), jsNone);

    json.Get("a")->AsInteger(1);
    EXPECT_EQ(json.StructType(), jsObject);
    EXPECT_EQ(json.Values("A")->AsInteger(), 1);
    EXPECT_EQ(json.Get(0)->AsInteger(), 1);
    EXPECT_EQ(ErrorOf([&] { json.Put(1); }), "<TJson>json struct type is not jsArray");
    EXPECT_EQ(ErrorOf([&] { json.JsonArray(); }), "<TJson>json struct type is not jsArray");
    // The document passed in is empty, yet the call is refused, because this root is an object. On
    // a document without a root the same call would add nothing and return nullptr.
    EXPECT_EQ(ErrorOf([&] { json.Put(TJson()); }), "<TJson>json struct type is not jsArray");
    EXPECT_EQ(ErrorOf([&] { json.Delete("zz"); }), "<TJsonObject>\"zz\" not found");
    json.Delete("a");
    EXPECT_EQ(json.Count(), 0);

    // Deleting the last member left an empty object as the root. Only Clear removes the root
    // itself, and without it the Put below would be refused.
    json.Clear();
    EXPECT_EQ(json.StructType(), jsNone);
    json.Put("x");
    EXPECT_EQ(json.StructType(), jsArray);
    EXPECT_EQ(ErrorOf([&] { json.Put("n", 1); }), "<TJson>json struct type is not jsObject");
    EXPECT_EQ(ErrorOf([&] { json.Values("n"); }), "<TJson>json struct type is not jsObject");
    EXPECT_EQ(ErrorOf([&] { json.JsonObject(); }), "<TJson>json struct type is not jsObject");
    EXPECT_EQ(ErrorOf([&] { json.Delete("x"); }), "<TJson>json struct type is not jsObject");
    EXPECT_EQ(json.Get(0)->AsString(), "x");
    json.Delete(0);
    EXPECT_EQ(json.Stringify(), "[]");
}

TEST(JsonDocument, PutDocuments) {
    TJson empty;
    TJson list;
    // A document without a root has nothing to copy, so both forms add nothing, return nullptr and
    // leave the target's kind open. Code that uses the returned pointer has to check it.
    EXPECT_EQ(list.Put(empty), nullptr);
    EXPECT_EQ(list.Put("n", empty), nullptr);
    EXPECT_EQ(list.StructType(), jsNone);

    TJson params;
    params.Put("host", "h");
    TJson request;
    TJsonValue* put = request.Put("params", params);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->ValueType(), jvObject);
    TJson rows;
    rows.Put(1);
    list.Put(params);
    list.Put(rows);
    EXPECT_EQ(list.Stringify(), "[{\"host\":\"h\"},[1]]");
    request.Put("rows", rows);
    TJsonPair pair(nullptr, "p");
    request.Put(pair);
    EXPECT_EQ(request.Stringify(), "{\"params\":{\"host\":\"h\"},\"rows\":[1],\"p\":null}");
    // The request holds a copy of the parameters, so a later change to the source must not appear
    // in it.
    params.Put("port", 1);
    EXPECT_EQ(request.Values("params")->Stringify(), "{\"host\":\"h\"}");
}

TEST(JsonDocument, AllPutKindsRoundTrip) {
    TJsonObject nested;
    nested.Put("k", "v");
    TJsonArray items;
    items.Put(1);
    TJsonValue scalar;
    scalar.AsString("s");
    TJson json;
    json.Put("empty", TJsonEmpty::empty);
    json.Put("null", TJsonNull::null);
    json.Put("bool", true);
    json.Put("int", qint64(-5));
    json.Put("num", 2.5);
    json.Put("text", QString::fromUtf8("çã\"\\"));
    json.Put("array", items);
    json.Put("object", nested);
    json.Put("value", scalar);
    const QString text = json.Stringify();
    EXPECT_EQ(text,
              "{\"empty\":null,\"null\":null,\"bool\":true,\"int\":-5,\"num\":2.5,"
              "\"text\":\"\\u00e7\\u00e3\\\"\\\\\",\"array\":[1],\"object\":{\"k\":\"v\"},\"value\":\"s\"}");
    TJson back;
    back.Parse(text);
    EXPECT_EQ(back.Stringify(), text);
    EXPECT_EQ(back.Values("text")->AsString(), QString::fromUtf8("çã\"\\"));
    // The empty value was written as null and returns as jvNull. It is the one kind in this list
    // that a round trip changes, and the text comparison above cannot show it.
    EXPECT_EQ(back.Values("empty")->ValueType(), jvNull);
}

// ---------------------------------------------------------------------------
// The wire format must not follow the user's locale.

TEST(JsonLocale, CommaDecimalSeparatorLocale) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = dir.path().toLocal8Bit();
    // The locale is built in the temporary directory, so the test does not depend on which locales
    // are installed, only on the localedef tool.
    const QByteArray command = "localedef -i de_DE -f UTF-8 '" + path + "/de_DE.UTF-8' >/dev/null 2>&1";
    const int rc = std::system(command.constData());
    ASSERT_EQ(rc, 0) << "localedef could not build de_DE.UTF-8";
    // The old setting is read before it is overwritten. qgetenv gives a null array for an unset
    // variable and an empty one for a variable set to nothing, and the guard below uses that to
    // choose between unsetting and resetting it.
    const QByteArray oldLocPath = qgetenv("LOCPATH");
    ASSERT_EQ(setenv("LOCPATH", path.constData(), 1), 0);
    const char* chosen = std::setlocale(LC_ALL, "de_DE.UTF-8");
    ASSERT_NE(chosen, nullptr) << "the comma locale could not be selected";
    // Locale and environment belong to the whole process, and a failing ASSERT leaves the test at
    // once. Undoing both in a destructor covers those exits as well.
    struct Restore {
        QByteArray locPath;
        ~Restore() {
            std::setlocale(LC_ALL, "C");
            if (locPath.isNull())
                unsetenv("LOCPATH");
            else
                setenv("LOCPATH", locPath.constData(), 1);
        }
    } restore{oldLocPath};
    // Without proof that the comma is in force, the checks below could pass under an ordinary
    // locale and show nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    char printed[16];
    std::snprintf(printed, sizeof printed, "%g", 1.5);
    ASSERT_STREQ(printed, "1,5"); // the C library itself now writes a comma

    EXPECT_EQ(Written(1.5), "1.5");
    EXPECT_EQ(Written(-2.5e-7), "-2.5E-7");
    TJsonValue value;
    value.Parse("1.5");
    EXPECT_EQ(value.ValueType(), jvNumber);
    EXPECT_EQ(value.AsNumber(), 1.5);
    // Even where the C library writes commas, 1,5 must not be read as a number.
    EXPECT_EQ(TJsonBase::AnalyzeJsonValueType("1,5"), jvNone);
    TJsonValue text;
    text.AsString("0.25");
    EXPECT_EQ(text.AsNumber(), 0.25);
    EXPECT_EQ(ReWritten("[1.5,1e-300,12345.678]"), "[1.5,1E-300,12345.678]");
}

// ---------------------------------------------------------------------------
// Hostile input

namespace {

// Puts aInner between aLevels openings and as many closings: "[", "1", "]" with 2 levels gives
// [[1]]. An empty aClose leaves every level open.
QString Nested(const QString& aOpen, const QString& aInner, const QString& aClose, int aLevels) {
    QString text;
    text.reserve((aOpen.size() + aClose.size()) * aLevels + aInner.size());
    for (int i = 0; i < aLevels; ++i)
        text += aOpen;
    text += aInner;
    for (int i = 0; i < aLevels; ++i)
        text += aClose;
    return text;
}

// Runs aAction on a thread with a small stack, as a server connection thread might have.
void RunOnSmallStack(const std::function<void()>& aAction, size_t aStackSize) {
    // The thread receives only the address of aAction, so the join has to come before the return.
    // An exception leaving the thread body would end the program, so the action must catch its
    // own. The ASSERT macros return without a value, which works because this function is void.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, aStackSize), 0);
    pthread_t thread;
    auto body = [](void* aArgument) -> void* {
        (*static_cast<const std::function<void()>*>(aArgument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&aAction)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

} // namespace

TEST(JsonHostile, NestingLimit) {
    // The deepest accepted document parses and writes back.
    const QString deepest = Nested("[", "1", "]", JsonMaxDepth);
    EXPECT_EQ(ReWritten(deepest), deepest);
    const QString deepestObject = Nested("{\"a\":", "1", "}", JsonMaxDepth);
    EXPECT_EQ(ReWritten(deepestObject), deepestObject);

    // One level more is the model's parse error, raised by the innermost container.
    const QString tooDeep = Nested("[", "1", "]", JsonMaxDepth + 1);
    // The error quotes only [1], which shows that the outer levels were accepted and the innermost
    // array was the one over the limit.
    EXPECT_EQ(ErrorOf([&] { TJson().Parse(tooDeep); }), "<TJsonArray>\"\" parse error: [1]");
    const QString tooDeepObject = Nested("{\"a\":", "1", "}", JsonMaxDepth + 1);
    EXPECT_EQ(ErrorOf([&] { TJson().Parse(tooDeepObject); }), "<TJsonObject>\"a\" parse error: {\"a\":1}");
}

TEST(JsonHostile, DeepNestingFailsWithoutOverflowingTheStack) {
    const QString arrays = Nested("[", "", "]", 10000);
    const QString objects = Nested("{\"a\":", "1", "}", 10000);
    // One closing bracket after 10000 openings makes the outermost level look like an array, so
    // the text is not refused at the root. The failure comes from the value inside, which has no
    // closing bracket.
    const QString unclosed = Nested("[", "", "", 10000) + "]";
    QString arraysError;
    QString objectsError;
    QString unclosedError;
    RunOnSmallStack(
        [&] {
            // Each parse has its own handler, so all three run, and the messages are carried out
            // in variables for the main thread to check.
            try {
                TJson().Parse(arrays);
            } catch (const Exception& e) {
                arraysError = e.Message();
            }
            try {
                TJsonValue().Parse(objects);
            } catch (const Exception& e) {
                objectsError = e.Message();
            }
            try {
                TJson().Parse(unclosed);
            } catch (const Exception& e) {
                unclosedError = e.Message();
            }
        },
        1024 * 1024);
    // The quoted text still begins with brackets because the refusal happens at the depth limit,
    // far above the innermost of the 10000 levels.
    EXPECT_TRUE(arraysError.startsWith("<TJsonArray>\"\" parse error: [[["))
        << arraysError.left(80).toStdString();
    EXPECT_TRUE(objectsError.startsWith("<TJsonObject>\"a\" parse error: {\"a\":{\"a\":"))
        << objectsError.left(80).toStdString();
    EXPECT_TRUE(unclosedError.startsWith("<TJsonValue>\"\" parse error: [[["))
        << unclosedError.left(80).toStdString();
}

TEST(JsonHostile, TruncatedDocumentsNeverCrash) {
    TJson source;
    source.Parse(
        "{\"params\":{\"host\":\"h\\u00e9\",\"port\":3050,\"x\":[1.5,null,true,{\"y\":\"a,b:c]}\"}]},"
        "\"data\":[[1,\"\\\"q\\\\\",-2E-5],[]],\"e\":\"\\ud83d\\ude00\"}");
    const QString text = source.Stringify();
    // Every cut is tried, from the empty text to one character short of the whole, so the ends
    // fall inside escapes, numbers, literals and strings as well as between them. An exception of
    // another type is not caught and fails the test.
    for (qsizetype length = 0; length < text.size(); ++length) {
        // Every prefix is either a readable document or a model error, never a crash or another error.
        const QString prefix = text.left(length);
        try {
            TJson json;
            json.Parse(prefix);
            EXPECT_EQ(ReWritten(json.Stringify()), json.Stringify()) << prefix.toStdString();
        } catch (const Exception&) {
        }
    }
}

TEST(JsonHostile, RandomInputNeverCrashes) {
    // Characters that matter to the reader, and a few that do not.
    const QString alphabet = QString::fromUtf8("[]{}\",:\\u0123456789abcdefxX$+-.eEtrunlsf \t\né");
    // The fixed seed makes a run repeatable with the same standard library, so a failing text can
    // be produced again.
    std::mt19937 random(20240613);
    // The upper bound of this distribution is inclusive, hence the size less one; the full size
    // would index past the end.
    std::uniform_int_distribution<int> pick(0, int(alphabet.size()) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    int parsed = 0;
    for (int round = 0; round < 30000; ++round) {
        QString text;
        const int n = length(random);
        for (int i = 0; i < n; ++i)
            text += alphabet[pick(random)];
        // Odd rounds get brackets, since bare random text is mostly refused at once as having no
        // kind. With them the splitting and item parsing are reached too.
        if (round % 2)
            text = "[" + text + "]";
        try {
            TJsonValue value;
            value.Parse(text);
            // Whatever was read writes back to text that reads back to the same.
            const QString written = value.Stringify();
            TJsonValue again;
            again.Parse(written);
            EXPECT_EQ(again.Stringify(), written) << text.toStdString();
            ++parsed;
        } catch (const Exception&) {
        }
        // Split runs outside the handler and on refused texts as well, so it must cope with any
        // input without raising an error. A segment is always a piece of the original text, which
        // the check below tests.
        QStringList segments;
        TJsonBase::Split(text, QChar(','), segments);
        for (const QString& segment : segments)
            EXPECT_TRUE(text.contains(segment)) << text.toStdString();
    }
    // If every text were refused, the round-trip check would never run and the test would prove
    // little.
    EXPECT_GT(parsed, 0);
}
