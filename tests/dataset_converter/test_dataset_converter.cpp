/*
 * Checks the conversion between dataset records and JSON in both directions, and the text helpers
 * below it. Small in-memory tables are filled, passed through a converter bound to a dataset or to
 * a JSON node, and compared with exact JSON text or with the field values read back. One shared
 * list of types, sample values and expected texts drives the encoding, read-back, null and round
 * trip tests, so a change to that list reaches all of them. Error tests also look at what is left
 * behind: which rows stay, whether a record is still open, and where the cursor stands.
 */
#include "common/dataset_converter/dataset_converter.h"
#include "tests/support/error_of.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QRandomGenerator>

#include <functional>
#include <ostream>
#include <random>
#include <vector>

namespace kolvane {
namespace {

using testsupport::ErrorOf;

struct TFieldSpec {
    TFieldType Type;
    QString Name;
    // Zero stands for "no size given", so a list entry can leave it out for types that need none.
    int Size = 0;
};

// Adds the fields first and opens the table last, so the caller gets an open, empty table that it
// owns and can append to at once.
std::unique_ptr<TMemTable> MakeTable(std::initializer_list<TFieldSpec> aFields, const QString& aName = {}) {
    auto table = std::make_unique<TMemTable>(aName);
    for (const TFieldSpec& field : aFields)
        table->AddField(field.Type, field.Name, field.Size);
    table->Open();
    return table;
}

// Appends one record; an invalid QVariant leaves the field NULL.
void AddRow(TDataSet& aDataSet, const std::vector<QVariant>& aValues) {
    aDataSet.Append();
    // Values go to fields by position. A list shorter than the field list leaves the remaining
    // fields unset, and a longer one would ask for a field index that does not exist.
    for (size_t i = 0; i < aValues.size(); ++i)
        aDataSet.Fields(int(i)).SetAsVariant(aValues[i]);
    aDataSet.Post();
}

// The array belongs to the converter, which is a temporary here. It lives until the end of the
// full expression, so the text has to be taken in the same statement; keeping the array pointer
// instead would leave it dangling.
QString DataText(TDataSet& aDataSet) {
    return TConverter::New()->ForDataSet(&aDataSet)->RecordsToArray()->Stringify();
}

QString StructureText(TDataSet& aDataSet) {
    return TConverter::New()->ForDataSet(&aDataSet)->FieldsToStructure()->Stringify();
}

// Binding parses the text, so bad JSON raises before the dataset is touched. Errors from either
// step pass through to the caller, and the error tests rely on that.
void AppendText(const QString& aJsonText, TDataSet& aDataSet) {
    TConverter::New()->ForJson(aJsonText)->AppendRecords(&aDataSet);
}

// Differs from AppendText in the last call alone: existing records are overwritten. For an array
// the first element goes to the first record, while a bare object goes to the current one.
void UpdateText(const QString& aJsonText, TDataSet& aDataSet) {
    TConverter::New()->ForJson(aJsonText)->UpdateRecords(&aDataSet);
}

// Values of one field over all records, as text ("<null>" for NULL).
QStringList Column(TDataSet& aDataSet, const QString& aFieldName) {
    QStringList result;
    // The field object shows the value of whichever record is current, so one reference serves the
    // whole loop. The dataset is left on its last record, and a test that reads fields afterwards
    // has to set the position again.
    TField& field = aDataSet.FieldByName(aFieldName);
    // Record numbers run from 1 to RecordCount, unlike field indexes, which start at 0.
    for (int i = 1; i <= aDataSet.RecordCount(); ++i) {
        aDataSet.SetRecNo(i);
        result << (field.IsNull() ? QStringLiteral("<null>") : field.AsString());
    }
    return result;
}

// ------------------------------------------------------------------ utilities

TEST(ConverterUtil, ToLowerCamelCaseLowersAsciiLettersOnly) {
    // Letters outside A to Z come back as they were: "É" stays a capital, and in "İD" the D alone
    // changes. Despite the name, underscores stay and no letter is raised, so "CLIENTE_ID" gives
    // "cliente_id".
    const std::vector<std::pair<QString, QString>> cases = {{"CLIENTE_ID", "cliente_id"},
                                                            {"NomeCliente2", "nomecliente2"},
                                                            {"", ""},
                                                            {"já_É", "já_É"},
                                                            {"ID", "id"},
                                                            {"İD", "İd"}};
    // A Turkish default locale lowers "I" to a dotless i; keys must not follow it.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(TConverterUtil::ToLowerCamelCase(input), expected) << input.toStdString();
    // The default locale is shared by the whole process. EXPECT_EQ records a failure and goes on,
    // so the loop still gets here; a fatal assertion in it would leave the Turkish default in
    // force for the tests that follow.
    QLocale::setDefault(previous);
}

TEST(ConverterUtil, IsoTextsOfDatesAndTimes) {
    const QDateTime stamp(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC);
    EXPECT_EQ(TConverterUtil::DateTimeToISOTimeStamp(stamp), "2024-03-05T14:07:09.123Z");
    // Each part is padded to its full width: year 5 becomes 0005 and 6 milliseconds become 006.
    // The reader takes its digits from fixed places, so unpadded text could not be read back.
    EXPECT_EQ(TConverterUtil::DateTimeToISOTimeStamp(QDateTime(QDate(5, 1, 2), QTime(3, 4, 5, 6), Qt::UTC)),
              "0005-01-02T03:04:05.006Z");
    // The clock time is written as it stands, whatever zone the value carries.
    const QDateTime offset(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::OffsetFromUTC, 7200);
    // The value lies two hours ahead of UTC, so a conversion would give 12:07:09. The text keeps
    // 14:07:09 and still ends in Z.
    EXPECT_EQ(TConverterUtil::DateTimeToISOTimeStamp(offset), "2024-03-05T14:07:09.000Z");
    EXPECT_EQ(TConverterUtil::DateToISODate(QDate(2024, 3, 5)), "2024-03-05");
    EXPECT_EQ(TConverterUtil::DateToISODate(QDate(987, 12, 31)), "0987-12-31");
    // Milliseconds are dropped, not rounded: 6.789 seconds gives 06.
    EXPECT_EQ(TConverterUtil::TimeToISOTime(QTime(4, 5, 6, 789)), "04:05:06");
}

TEST(ConverterUtil, ISOTimeStampToDateTimeConvertsOffsetsOnly) {
    // A positive offset is subtracted and a negative one added, so 14:07:09-03:30 becomes
    // 17:37:09. Text without a zone keeps its clock time. In the last case, 01:00 less two hours
    // falls on the evening before, so the date has to move too.
    const std::vector<std::pair<QString, QDateTime>> cases = {
        {"2024-03-05T14:07:09.123Z", QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC)},
        {"2024-03-05T14:07:09", QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC)},
        {"2024-03-05T14:07:09+02:00", QDateTime(QDate(2024, 3, 5), QTime(12, 7, 9), Qt::UTC)},
        {"2024-03-05T14:07:09-03:30", QDateTime(QDate(2024, 3, 5), QTime(17, 37, 9), Qt::UTC)},
        {"2024-03-05T01:00:00+02:00", QDateTime(QDate(2024, 3, 4), QTime(23, 0), Qt::UTC)},
    };
    for (const auto& [text, expected] : cases) {
        const QDateTime value = TConverterUtil::ISOTimeStampToDateTime(text);
        // Date and time are compared apart, so the check depends on the clock values and not on
        // the time zone setting the result carries.
        EXPECT_EQ(value.date(), expected.date()) << text.toStdString();
        EXPECT_EQ(value.time(), expected.time()) << text.toStdString();
    }
    // Empty text, text that is no date and month 13 all raise, so a caller does not get an invalid
    // QDateTime to test for.
    for (const QString& bad : {QString(), QStringLiteral("abc"), QStringLiteral("2024-13-01T00:00:00")})
        EXPECT_FALSE(ErrorOf([&] { TConverterUtil::ISOTimeStampToDateTime(bad); }).isEmpty());
}

TEST(ConverterUtil, ISODateAndTimeReadFixedPositions) {
    EXPECT_EQ(TConverterUtil::ISODateToDate("2024-03-05"), QDate(2024, 3, 5));
    // The separators are not looked at and anything after the tenth character is ignored, so
    // slashes and a trailing time do no harm.
    EXPECT_EQ(TConverterUtil::ISODateToDate("2024/03/05T10:00"), QDate(2024, 3, 5));
    EXPECT_EQ(TConverterUtil::ISOTimeToTime("14:07:09"), QTime(14, 7, 9));
    EXPECT_EQ(TConverterUtil::ISOTimeToTime("14:07:09.999"), QTime(14, 7, 9));
    // Fixed places make the padding matter: in "2024-1-05" the two characters of the month are
    // "1-", which is no number. "2024-03" ends before the day, and "2024-02-30" has good digits
    // but names no real day.
    for (const char* bad : {"", "2024-02-30", "20x4-01-01", "2024-1-05", "2024-03"})
        EXPECT_FALSE(ErrorOf([&] { TConverterUtil::ISODateToDate(bad); }).isEmpty()) << bad;
    for (const char* bad : {"", "25:00:00", "1:2:3", "12:60:00", "12:00"})
        EXPECT_FALSE(ErrorOf([&] { TConverterUtil::ISOTimeToTime(bad); }).isEmpty()) << bad;
    EXPECT_EQ(ErrorOf([] { TConverterUtil::ISODateToDate(""); }), "\"\" is not a valid ISO date");
}

TEST(ConverterUtil, MakeValidIdent) {
    // Everything but ASCII letters, digits and the underscore is removed first, and the result is
    // then given a leading underscore if it is empty or starts with a digit. The order matters:
    // "é1" has to become "1" before the need for the prefix shows, which gives "_1".
    const std::vector<std::pair<QString, QString>> cases = {
        {"Tab_1", "Tab_1"}, {"my table.fld-x", "mytablefldx"}, {"1abc", "_1abc"}, {"", "_"}, {"éé", "_"},
        {"é1", "_1"}};
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(TConverterUtil::MakeValidIdent(input), expected) << input.toStdString();
}

TEST(ConverterUtil, DataSetFieldToTypeReadsTheOrigin) {
    auto table = MakeTable({{ftDataSet, "D"}});
    TField& field = table->Fields(0);
    // Blanks and tabs around the word and the case of its letters make no difference, but a blank
    // inside it does: "JSON Object" is unknown. An origin that is not recognised gives dfUnknown
    // and does not raise.
    const std::vector<std::pair<QString, TDataSetFieldType>> cases = {{" jsonobject ", dfJSONObject},
                                                                      {"JSONArray", dfJSONArray},
                                                                      {"JsonArray\t", dfJSONArray},
                                                                      {"Unknown", dfUnknown},
                                                                      {"", dfUnknown},
                                                                      {"JSON Object", dfUnknown}};
    for (const auto& [origin, expected] : cases) {
        // One field is used for all cases, so the type has to follow the origin as it stands at
        // the call.
        field.SetOrigin(origin);
        EXPECT_EQ(TConverterUtil::DataSetFieldToType(field), expected) << origin.toStdString();
    }
}

TEST(ConverterUtil, Base64WritesLinesOf76WithCrLf) {
    struct TCase {
        int Bytes;
        QString Layout; // lengths of the lines, "+" where CR LF follows
    };
    // A line holds 76 characters, which is 19 groups for up to 57 bytes. A full line is followed
    // by CR LF even when it is the last: 57 bytes give "76+", 58 give "76+4" and 114 give
    // "76+76+". A shorter last line gets no break, so 54 bytes give plain "72".
    const std::vector<TCase> cases = {{0, ""},      {1, "4"},        {2, "4"},        {3, "4"},
                                      {10, "16"},   {54, "72"},      {56, "76+"},     {57, "76+"},
                                      {58, "76+4"}, {114, "76+76+"}, {115, "76+76+4"}};
    for (const TCase& c : cases) {
        QByteArray bytes;
        for (int i = 0; i < c.Bytes; ++i)
            bytes.append(char(i * 37 + 11));
        const QString text = TConverterUtil::EncodeBase64(bytes);
        QString layout;
        // Splitting on the breaks turns each break into a border between two pieces. For 57 bytes
        // the pieces are 76 characters and an empty one: the first adds "76", and the second adds
        // the plus but no length, giving "76+".
        for (const QString& line : text.split(QStringLiteral("\r\n"))) {
            if (!layout.isEmpty() || !line.isEmpty())
                layout += layout.isEmpty() ? QString() : QStringLiteral("+");
            if (!line.isEmpty())
                layout += QString::number(line.size());
        }
        // A break after a line has already been written as a plus by the loop. What is left is a
        // text made of breaks alone, whose pieces are all empty; without this it would show as an
        // empty layout and pass for the zero-byte case.
        if (text.endsWith(QStringLiteral("\r\n")) && !layout.endsWith('+'))
            layout += '+';
        EXPECT_EQ(layout, c.Layout) << c.Bytes << " bytes";
        // With the breaks taken out, the text has to equal Qt's plain Base64, so the line layout
        // is the one difference between them.
        EXPECT_EQ(QString(text).remove(QStringLiteral("\r\n")), QString::fromLatin1(bytes.toBase64()))
            << c.Bytes << " bytes";
        EXPECT_FALSE(text.contains('\r') && !text.contains(QStringLiteral("\r\n")));
    }
}

TEST(ConverterUtil, Base64ReaderSkipsEverythingOutsideTheAlphabet) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator random(42);
    for (int size : {0, 1, 2, 3, 57, 58, 200, 1000}) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& b : bytes)
            b = char(random.bounded(256));
        const QString text = TConverterUtil::EncodeBase64(bytes);
        EXPECT_EQ(TConverterUtil::DecodeBase64(text), bytes) << size;
        QString noisy;
        // The noise goes in after characters 0, 5, 10 and so on, which puts it inside groups of
        // four as well as between them. It includes a letter outside ASCII, so a reader that took
        // in any letter would fail.
        for (int i = 0; i < text.size(); ++i) {
            noisy += text[i];
            if (i % 5 == 0)
                noisy += QStringLiteral(" \n\t!é\r");
        }
        EXPECT_EQ(TConverterUtil::DecodeBase64(noisy), bytes) << size;
    }
    // The break falls in the middle of a group: "YW" and "Jj" have to be joined before the three
    // bytes of "abc" can be decoded.
    EXPECT_EQ(TConverterUtil::DecodeBase64(u"YW\r\nJj"), QByteArray("abc"));
    EXPECT_EQ(TConverterUtil::DecodeBase64(u"YQ=="), QByteArray("a"));
}

TEST(ConverterUtil, NewDataSetFieldNamesAndDescribesTheField) {
    TMemTable table(QStringLiteral("mem Tab"));
    // These references are used after more fields have been added, so the test also depends on a
    // field staying at its address while the table grows.
    TField& first = TConverterUtil::NewDataSetField(table, ftInteger, QString(), 0);
    TField& second = TConverterUtil::NewDataSetField(table, ftString, QString(), 10);
    TField& named = TConverterUtil::NewDataSetField(table, ftWideString, QStringLiteral("Cliente-Id"), 40,
                                                    QStringLiteral("JSONObject"), QStringLiteral("Cliente"));
    TField& unlabelled = TConverterUtil::NewDataSetField(table, ftMemo, QStringLiteral("Obs"), 0);
    // A missing name is made from "Field" and the field's place in the table, counted from 1. The
    // BuildFields test shows that named fields count too: its fourth field is the first without a
    // name and becomes "Field4".
    EXPECT_EQ(first.FieldName(), "Field1");
    EXPECT_EQ(second.FieldName(), "Field2");
    EXPECT_EQ(named.FieldName(), "Cliente-Id");
    // The component name is the table's name and the field's name joined and reduced to a valid
    // identifier: "mem Tab" and "Cliente-Id" give "memTabClienteId". The field name itself keeps
    // its hyphen.
    EXPECT_EQ(named.ComponentName(), "memTabClienteId");
    EXPECT_EQ(first.ComponentName(), "memTabField1");
    EXPECT_EQ(named.Size(), 40);
    EXPECT_EQ(named.DataType(), ftWideString);
    EXPECT_EQ(named.Origin(), "JSONObject");
    EXPECT_EQ(named.DisplayLabel(), "Cliente");
    EXPECT_EQ(named.FieldKind(), fkData);
    // Without a label of its own, a field shows its name.
    EXPECT_EQ(unlabelled.DisplayLabel(), "Obs");
    EXPECT_EQ(table.FieldCount(), 4);
}

TEST(ConverterUtil, NewDataSetFieldRefusesTextWithoutSizeAfterJoining) {
    for (TFieldType type : {ftString, ftWideString}) {
        for (int size : {0, -1}) {
            TMemTable table;
            TConverterUtil::NewDataSetField(table, ftInteger, QStringLiteral("ID"), 0);
            EXPECT_EQ(ErrorOf<EDataSetConverterException>([&] {
                          TConverterUtil::NewDataSetField(table, type, QStringLiteral("NOME"), size);
                      }),
                      "Size not defined for field \"NOME\".");
            // The size is checked after the field has joined the table, so the refused field stays
            // there next to "ID". A caller that catches the error and goes on has to reckon with
            // it.
            ASSERT_EQ(table.FieldCount(), 2);
            EXPECT_EQ(table.Fields(1).FieldName(), "NOME");
        }
    }
    TMemTable table;
    TConverterUtil::NewDataSetField(table, ftMemo, QStringLiteral("OBS"), 0); // no size needed
    EXPECT_EQ(table.FieldCount(), 1);
}

TEST(ConverterUtil, NewDataSetFieldRefusesTypesWithoutFieldClass) {
    for (TFieldType type : {ftUnknown, ftCursor, ftADT, ftArray, ftReference, ftInterface, ftIDispatch,
                            ftOraInterval, ftConnection, ftParams, ftTimeStampOffset, ftObject}) {
        TMemTable table;
        EXPECT_FALSE(ErrorOf<EDataSetConverterException>([&] {
                         TConverterUtil::NewDataSetField(table, type, QStringLiteral("X"), 0);
                     }).isEmpty())
            << FieldTypeName(type).toStdString();
        // Here the refusal comes before anything is added, unlike the missing size above, which
        // leaves its field behind.
        EXPECT_EQ(table.FieldCount(), 0);
    }
}

// ------------------------------------------------------------------ value encoding

struct TTypeCase {
    TFieldType Type;
    int Size;
    QVariant Value;
    const char* Written; // JSON text of the value
};

// The place of an entry matters as well as its content. The round trip test sets fields 0, 4, 11,
// 16, 19 and 21 by number, counting on text, small integer, float, currency, date-time and blob
// being there, so new types belong at the end.
const std::vector<TTypeCase>& TypeCases() {
    // Not each whole number is written as a JSON number: ftLongWord and ftAutoInc go out as quoted
    // text. The ftLargeint sample is 2^53 + 1, the first whole number a double cannot hold, so a
    // path through floating point would change its last digit.
    static const std::vector<TTypeCase> cases = {
        {ftString, 20, QVariant(QStringLiteral("Ana \"Zé\"")), "\"Ana \\\"Z\\u00e9\\\"\""},
        {ftMemo, 0, QVariant(QStringLiteral("linha1\nlinha2")), "\"linha1\\nlinha2\""},
        {ftWideString, 5, QVariant(QStringLiteral("abc")), "\"abc\""},
        {ftWideMemo, 0, QVariant(QStringLiteral("")), "\"\""},
        {ftSmallint, 0, QVariant(-12), "-12"},
        {ftInteger, 0, QVariant(2147483647), "2147483647"},
        {ftShortint, 0, QVariant(7), "7"},
        {ftLongWord, 0, QVariant(4000000000u), "\"4000000000\""},
        {ftAutoInc, 0, QVariant(7), "\"7\""},
        {ftLargeint, 0, QVariant(qlonglong(9007199254740993LL)), "9007199254740993"},
        {ftBoolean, 0, QVariant(true), "true"},
        {ftFloat, 0, QVariant(1.5), "1.5"},
        {ftSingle, 0, QVariant(0.25), "0.25"},
        {ftBCD, 2, QVariant(QStringLiteral("12.34")), "12.34"},
        {ftFMTBcd, 1, QVariant(QStringLiteral("-0.5")), "-0.5"},
        {ftExtended, 0, QVariant(2.5e20), "2.5E20"},
        {ftCurrency, 0, QVariant(12.3456), "12.3456"},
        {ftDate, 0, QVariant(QDate(2024, 3, 5)), "\"2024-03-05\""},
        {ftTime, 0, QVariant(QTime(14, 7, 9)), "\"14:07:09\""},
        {ftDateTime, 0, QVariant(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC)),
         "\"2024-03-05T14:07:09.123Z\""},
        {ftTimeStamp, 0, QVariant(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 1), Qt::UTC)),
         "\"1999-12-31T23:59:59.001Z\""},
        {ftBlob, 0, QVariant(QByteArray("abc")), "\"YWJj\""},
        {ftGraphic, 0, QVariant(QByteArray("\x00\xff", 2)), "\"AP8=\""},
        {ftStream, 0, QVariant(QByteArray("ab")), "\"YWI=\""},
    };
    return cases;
}

// Empty text and NULL have to stay apart: the ftWideMemo case writes "" for its first row and null
// for its second.
TEST(ValueEncoding, EveryTypeAndItsNullRule) {
    for (const TTypeCase& c : TypeCases()) {
        SCOPED_TRACE(FieldTypeName(c.Type).toStdString());
        auto table = MakeTable({{c.Type, "VALOR", c.Size}});
        AddRow(*table, {c.Value});
        AddRow(*table, {QVariant()});
        // A NULL is JSON null whatever the type.
        EXPECT_EQ(DataText(*table), QStringLiteral("[{\"valor\":%1},{\"valor\":null}]").arg(c.Written));
    }
}

TEST(ValueEncoding, EveryTypeReadsBackItsValue) {
    for (const TTypeCase& c : TypeCases()) {
        SCOPED_TRACE(FieldTypeName(c.Type).toStdString());
        auto source = MakeTable({{c.Type, "VALOR", c.Size}});
        AddRow(*source, {c.Value});
        AddRow(*source, {QVariant()});
        auto target = MakeTable({{c.Type, "VALOR", c.Size}});
        AppendText(DataText(*source), *target);
        ASSERT_EQ(target->RecordCount(), 2);
        target->SetRecNo(1);
        source->SetRecNo(1);
        // The comparison is between two fields of the same type and not with the case's own value,
        // because a case may hand its value over in another form, as ftBCD does with the text
        // "12.34".
        EXPECT_EQ(target->Fields(0).AsVariant(), source->Fields(0).AsVariant());
        target->SetRecNo(2);
        EXPECT_TRUE(target->Fields(0).IsNull());
    }
}

TEST(ValueEncoding, AutoIncrementTravelsAsText) {
    auto table = MakeTable({{ftAutoInc, "ID"}});
    AddRow(*table, {QVariant(7)});
    EXPECT_EQ(DataText(*table), "[{\"id\":\"7\"}]");
    auto target = MakeTable({{ftAutoInc, "ID"}});
    // The reader takes the number as text, as the writer produces it, and also as a plain JSON
    // number.
    AppendText("[{\"id\":\"7\"},{\"id\":8}]", *target);
    EXPECT_EQ(Column(*target, "ID"), QStringList({"7", "8"}));
}

TEST(ValueEncoding, BlobsOf57And10Bytes) {
    auto table = MakeTable({{ftBlob, "B"}});
    AddRow(*table, {QVariant(QByteArray(57, 'x'))});
    AddRow(*table, {QVariant(QByteArray(10, 'y'))});
    auto converter = TConverter::New()->ForDataSet(table.get()); // owns the returned array
    TJsonArray* data = converter->RecordsToArray();
    const QString full = data->Items(0)->AsObject()->Values("b")->AsString();
    // 57 bytes make 76 characters, and the full line brings its CR LF, so the length is 78. The 10
    // bytes of the second row make 16 characters with no break.
    EXPECT_EQ(full.size(), 78);
    EXPECT_TRUE(full.endsWith(QStringLiteral("\r\n")));
    EXPECT_EQ(data->Items(1)->AsObject()->Values("b")->AsString().size(), 16);
    // In the JSON text the break is written as escapes right before the closing quote, so the
    // document itself gets no raw line break from it.
    EXPECT_TRUE(data->Stringify().contains(QStringLiteral("\\r\\n\"")));
    auto target = MakeTable({{ftBlob, "B"}});
    // This second converter reads the array that the first one owns, so the first has to stay
    // alive until the append is done.
    TConverter::New()->ForJson(data)->AppendRecords(target.get());
    target->First();
    EXPECT_EQ(target->Fields(0).AsBytes(), QByteArray(57, 'x'));
}

TEST(ValueEncoding, TimestampWithOffsetReadsAsUtc) {
    auto table = MakeTable({{ftDateTime, "DT"}, {ftTimeStamp, "TS"}});
    AppendText("[{\"dt\":\"2024-03-05T14:07:09+02:00\",\"ts\":\"2024-03-05T14:07:09.123Z\"}]", *table);
    table->First();
    EXPECT_EQ(table->Fields(0).AsDateTime().time(), QTime(12, 7, 9));
    EXPECT_EQ(table->Fields(1).AsDateTime().time(), QTime(14, 7, 9, 123));
    // The offset is used up in reading: 14:07:09+02:00 was stored as 12:07:09, and the way back
    // writes that with a Z. The instant is kept, the original text is not.
    EXPECT_EQ(DataText(*table),
              "[{\"dt\":\"2024-03-05T12:07:09.000Z\",\"ts\":\"2024-03-05T14:07:09.123Z\"}]");
}

TEST(ValueEncoding, TypesOutsideTheTableAreRefusedBothWays) {
    for (TFieldType type :
         {ftFixedChar, ftGuid, ftWord, ftByte, ftBytes, ftVarBytes, ftFmtMemo, ftFixedWideChar, ftOraBlob,
          ftOraClob, ftVariant, ftTypedBinary, ftOraTimeStamp}) {
        SCOPED_TRACE(FieldTypeName(type).toStdString());
        auto table = MakeTable({{ftInteger, "ID"}, {type, "COD_X", 10}});
        // The field is left NULL on purpose. The type is refused all the same, so a NULL does not
        // hide a field type that cannot be written.
        AddRow(*table, {QVariant(1), QVariant()});
        EXPECT_EQ(ErrorOf<EDataSetConverterException>([&] { DataText(*table); }),
                  "Cannot find type for field \"cod_x\"");
        // The two directions name the field differently: writing reports the lower-case JSON key,
        // reading the field's own name.
        EXPECT_EQ(
            ErrorOf<EDataSetConverterException>([&] { AppendText("[{\"id\":2,\"cod_x\":\"a\"}]", *table); }),
            "Cannot find type for field \"COD_X\"");
        // The structure still names the type.
        EXPECT_TRUE(StructureText(*table).contains("\"dataType\":\"" + FieldTypeName(type) + "\""));
    }
}

TEST(ValueEncoding, IntegersOutsideTheFieldRangeAreRefused) {
    auto table = MakeTable({{ftInteger, "I"}, {ftLongWord, "W"}});
    // 4294967296 is 2^32. Cut to 32 bits it would turn into 0 and be stored without a word, so the
    // range has to be checked on the full value.
    EXPECT_FALSE(
        ErrorOf<EDatabaseError>([&] { AppendText("[{\"i\":4294967296,\"w\":1}]", *table); }).isEmpty());
    // The refused record is still open for insertion. It is dropped here so that the last append
    // is the one row that the columns below show.
    table->Cancel();
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { AppendText("[{\"i\":1,\"w\":-1}]", *table); }).isEmpty());
    table->Cancel();
    // These are the outer limits that must still fit: -2^31 as a number and 2^32 - 1 as text, the
    // form in which ftLongWord is written.
    AppendText("[{\"i\":-2147483648,\"w\":\"4294967295\"}]", *table);
    EXPECT_EQ(Column(*table, "I"), QStringList({"-2147483648"}));
    EXPECT_EQ(Column(*table, "W"), QStringList({"4294967295"}));
}

// ------------------------------------------------------------------ dataset -> JSON

TEST(DataSetToJson, PacketExample) {
    // The expected texts also fix the order of the keys: name, type and size for a field, and the
    // order of the table's fields for a row. Comparing whole strings means that a change of order
    // fails here.
    auto table = MakeTable({{ftInteger, "ID"}, {ftString, "NOME", 60}, {ftDate, "DT"}});
    AddRow(*table, {QVariant(1), QVariant(QStringLiteral("Ana")), QVariant(QDate(2024, 3, 5))});
    AddRow(*table, {QVariant(2), QVariant(), QVariant()});
    EXPECT_EQ(StructureText(*table), "[{\"fieldName\":\"id\",\"dataType\":\"ftInteger\",\"size\":0},"
                                     "{\"fieldName\":\"nome\",\"dataType\":\"ftString\",\"size\":60},"
                                     "{\"fieldName\":\"dt\",\"dataType\":\"ftDate\",\"size\":0}]");
    EXPECT_EQ(DataText(*table),
              "[{\"id\":1,\"nome\":\"Ana\",\"dt\":\"2024-03-05\"},{\"id\":2,\"nome\":null,\"dt\":null}]");
}

// The rows written into the caller's document read as the converter's own array copied there: on a
// table of every type, values and NULLs drawn at random, and into an array that held something.
TEST(DataSetToJson, RecordsWrittenIntoADocumentAreTheArrayCopiedThere) {
    auto table = std::make_unique<TMemTable>();
    for (size_t c = 0; c < TypeCases().size(); ++c)
        table->AddField(TypeCases()[c].Type, QStringLiteral("C%1").arg(c), TypeCases()[c].Size);
    table->Open();
    std::mt19937 random(20270103);
    for (int r = 0; r < 300; ++r) {
        std::vector<QVariant> values;
        // Each value is NULL about one time in four, drawn from a fixed seed, so NULLs and values
        // of all types mix in the same way on each run.
        for (const TTypeCase& c : TypeCases())
            values.push_back(random() % 4 == 0 ? QVariant() : c.Value);
        AddRow(*table, values);
    }
    table->SetRecNo(17);
    const auto converter = TConverter::New()->ForDataSet(table.get());
    TJsonObject copied;
    copied.Put(QStringLiteral("data"), *converter->RecordsToArray());
    TJsonObject written;
    // The pointer leads to the array inside the document, not to a copy, so what is written
    // through it shows up when the document is turned into text.
    TJsonArray* data = written.Put(QStringLiteral("data"), TJsonArray())->AsArray();
    // This element has to be gone afterwards: 300 records give a count of 300, not 301.
    // WriteRecordsTo replaces what the array held.
    data->Add()->AsObject()->Put(QStringLiteral("old"), true);
    converter->WriteRecordsTo(*data);
    EXPECT_EQ(written.Stringify(), copied.Stringify());
    EXPECT_EQ(data->Count(), 300);
    EXPECT_EQ(table->RecNo(), 17);
}

TEST(DataSetToJson, KeysAreLowerCasedInBothArrays) {
    auto table = MakeTable({{ftInteger, "CLIENTE_ID"}});
    AddRow(*table, {QVariant(5)});
    EXPECT_EQ(DataText(*table), "[{\"cliente_id\":5}]");
    EXPECT_EQ(StructureText(*table),
              "[{\"fieldName\":\"cliente_id\",\"dataType\":\"ftInteger\",\"size\":0}]");
}

TEST(DataSetToJson, InvisibleFieldIsDescribedButNotWritten) {
    auto table = MakeTable({{ftInteger, "ID"}, {ftString, "SEGREDO", 10}});
    // Visibility affects the data but not the structure. A table built from this structure would
    // have the field, while the rows sent with it carry no such key.
    table->Fields(1).SetVisible(false);
    AddRow(*table, {QVariant(1), QVariant(QStringLiteral("x"))});
    EXPECT_EQ(DataText(*table), "[{\"id\":1}]");
    EXPECT_TRUE(StructureText(*table).contains(QStringLiteral("\"fieldName\":\"segredo\"")));
    auto converter = TConverter::New()->ForDataSet(table.get());
    EXPECT_EQ(converter->RecordToObject()->Stringify(), "{\"id\":1}");
}

TEST(DataSetToJson, EmptyAndClosedDatasets) {
    auto table = MakeTable({{ftInteger, "ID"}, {ftString, "NOME", 5}});
    auto converter = TConverter::New()->ForDataSet(table.get());
    EXPECT_EQ(converter->RecordsToArray()->Stringify(), "[]");
    // With no current record the result is an object without keys, not an error and not an object
    // full of nulls.
    EXPECT_EQ(converter->RecordToObject()->Stringify(), "{}");
    EXPECT_EQ(converter->FieldsToStructure()->Count(), 2);
    table->Close();
    // A closed dataset is written like an empty one, so a caller cannot tell the two apart from
    // the JSON.
    EXPECT_EQ(converter->RecordsToArray()->Stringify(), "[]");
    TMemTable noFields;
    EXPECT_EQ(StructureText(noFields), "[]");
}

TEST(DataSetToJson, UnboundConverterRaises) {
    // Leaving out the dataset is allowed here; the error comes when a conversion is first asked
    // for, so a converter can be made early and bound later.
    auto converter = TConverter::New()->ForDataSet();
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { converter->RecordToObject(); }, [&] { converter->RecordsToArray(); },
             [&] { converter->FieldsToStructure(); }})
        EXPECT_EQ(ErrorOf<EDataSetConverterException>(call), "DataSet Uninformed.");
}

TEST(DataSetToJson, BuffersAreReusedAndBindingChains) {
    auto first = MakeTable({{ftInteger, "A"}});
    auto second = MakeTable({{ftInteger, "B"}});
    AddRow(*first, {QVariant(1)});
    AddRow(*first, {QVariant(2)});
    AddRow(*second, {QVariant(3)});
    auto converter = TConverter::New()->ForDataSet();
    EXPECT_EQ(converter->BindDataSet(first.get()).get(), converter.get());
    first->SetRecNo(2);
    // The object belongs to the converter and is filled anew by the next call. The same pointer
    // shows {"a":2} now and {"b":3} after the second table is bound, so a caller that needs the
    // first result has to copy it.
    TJsonObject* object = converter->RecordToObject();
    EXPECT_EQ(object->Stringify(), "{\"a\":2}");
    TJsonArray* array = converter->RecordsToArray();
    EXPECT_EQ(array->Stringify(), "[{\"a\":1},{\"a\":2}]");
    converter->BindDataSet(second.get());
    EXPECT_EQ(converter->RecordToObject(), object);
    EXPECT_EQ(object->Stringify(), "{\"b\":3}");
    // Records and structure share one array. Asking for the structure overwrites the records
    // fetched before, so the two cannot be held from one converter without copying the first.
    EXPECT_EQ(converter->FieldsToStructure(), array);
    EXPECT_EQ(array->Count(), 1);
}

TEST(DataSetToJson, RecordsToArrayRestoresPositionAndControls) {
    // ftWord has no JSON form. While that field is hidden it is skipped and the rows can be
    // written; made visible again below, it makes the same call fail.
    auto table = MakeTable({{ftInteger, "ID"}, {ftWord, "W"}});
    for (int i = 1; i <= 4; ++i)
        AddRow(*table, {QVariant(i), QVariant(i)});
    table->Fields(1).SetVisible(false);
    table->SetRecNo(3);
    EXPECT_EQ(DataText(*table), "[{\"id\":1},{\"id\":2},{\"id\":3},{\"id\":4}]");
    EXPECT_EQ(table->RecNo(), 3);
    EXPECT_FALSE(table->ControlsDisabled());

    table->Fields(1).SetVisible(true); // now every record fails
    table->SetRecNo(2);
    EXPECT_FALSE(ErrorOf<EDataSetConverterException>([&] { DataText(*table); }).isEmpty());
    // The cursor and the controls have to be put back when the conversion raises as well, or one
    // bad field would leave the dataset moved and its controls disabled.
    EXPECT_EQ(table->RecNo(), 2);
    EXPECT_FALSE(table->ControlsDisabled());
}

// ------------------------------------------------------------------ nested datasets

// An outer table with key "ID" and a nested field "ITENS" whose nested table has "SEQ" and "DESCR".
std::unique_ptr<TMemTable> MakeMasterDetail(const QString& aOrigin) {
    auto table = std::make_unique<TMemTable>();
    table->AddField(ftInteger, "ID");
    table->AddField(ftDataSet, "ITENS").SetOrigin(aOrigin);
    // The nested table hangs on the field and not on a record of the outer table, so all outer
    // records show the same details. The array test below depends on this: records 10 and 11 both
    // write the same two items.
    TMemTable& detail = *table->Fields(1).NestedDataSet();
    detail.AddField(ftInteger, "SEQ");
    detail.AddField(ftString, "DESCR", 20);
    detail.Open();
    AddRow(detail, {QVariant(1), QVariant(QStringLiteral("um"))});
    AddRow(detail, {QVariant(2), QVariant(QStringLiteral("dois"))});
    table->Open();
    table->Append();
    table->Fields(0).SetAsInteger(10);
    table->Post();
    return table;
}

TEST(NestedDataSets, WritingFollowsTheOrigin) {
    auto asObject = MakeMasterDetail(QStringLiteral("JSONObject"));
    // An object holds the nested table's current record, so the cursor decides what is written;
    // here that is the second one, "dois".
    asObject->Fields(1).NestedDataSet()->SetRecNo(2);
    EXPECT_EQ(DataText(*asObject), "[{\"id\":10,\"itens\":{\"seq\":2,\"descr\":\"dois\"}}]");
    EXPECT_EQ(asObject->Fields(1).NestedDataSet()->RecNo(), 2);

    auto asArray = MakeMasterDetail(QStringLiteral("JSONArray"));
    asArray->Append();
    asArray->Fields(0).SetAsInteger(11);
    asArray->Post();
    // An array takes all nested records from the first on, wherever the cursor stands, and does so
    // again for each outer record. The position checked afterwards shows that it is put back.
    asArray->Fields(1).NestedDataSet()->SetRecNo(2);
    EXPECT_EQ(DataText(*asArray),
              "[{\"id\":10,\"itens\":[{\"seq\":1,\"descr\":\"um\"},{\"seq\":2,\"descr\":\"dois\"}]},"
              "{\"id\":11,\"itens\":[{\"seq\":1,\"descr\":\"um\"},{\"seq\":2,\"descr\":\"dois\"}]}]");
    EXPECT_EQ(asArray->Fields(1).NestedDataSet()->RecNo(), 2);

    auto unknown = MakeMasterDetail(QString());
    // With no usable origin there is no way to choose between object and array, so the key is left
    // out of the row without an error. The structure still lists the field.
    EXPECT_EQ(DataText(*unknown), "[{\"id\":10}]");
    EXPECT_TRUE(StructureText(*unknown).contains(QStringLiteral("\"dataType\":\"ftDataSet\"")));
}

TEST(NestedDataSets, ReadingAnArrayReplacesTheNestedRecords) {
    for (bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "append");
        auto table = MakeMasterDetail(QStringLiteral("JSONArray"));
        const QString row =
            QStringLiteral("{\"id\":20,\"itens\":[{\"seq\":7,\"descr\":\"a\"},[{\"seq\":8}],{\"seq\":9}]}");
        if (update)
            UpdateText(row, *table);
        else
            AppendText("[" + row + "]", *table);
        TMemTable& detail = *table->Fields(1).NestedDataSet();
        // The nested table started with 1 and 2, and neither is left: the old details are removed
        // before the new ones go in. The inner array around 8 is opened up, and its row takes its
        // place in the sequence.
        EXPECT_EQ(Column(detail, "SEQ"), QStringList({"7", "8", "9"}));
        EXPECT_EQ(Column(detail, "DESCR"), QStringList({"a", "", ""}));
        // The outer record follows the mode, as update turns 10 into 20 and append adds 20, while
        // the details are replaced in both.
        EXPECT_EQ(Column(*table, "ID"), update ? QStringList({"20"}) : QStringList({"10", "20"}));
    }
}

TEST(NestedDataSets, ReadingAnObjectEditsTheCurrentNestedRecord) {
    auto table = MakeMasterDetail(QStringLiteral("jsonobject"));
    TMemTable& detail = *table->Fields(1).NestedDataSet();
    detail.SetRecNo(1);
    AppendText("[{\"id\":30,\"itens\":{\"SEQ\":5,\"descr\":\"cinco\"}}]", *table);
    // Although the outer row is new, the nested record on which the cursor stands is edited: 1
    // becomes 5, and 2 is not touched. No detail record is added.
    EXPECT_EQ(Column(detail, "SEQ"), QStringList({"5", "2"}));
    EXPECT_EQ(Column(detail, "DESCR"), QStringList({"cinco", "dois"}));
}

TEST(NestedDataSets, UnknownOriginLeavesTheNestedTableAlone) {
    auto table = MakeMasterDetail(QStringLiteral("Unknown"));
    AppendText("[{\"id\":40,\"itens\":[{\"seq\":99}]}]", *table);
    EXPECT_EQ(Column(*table->Fields(1).NestedDataSet(), "SEQ"), QStringList({"1", "2"}));
    EXPECT_EQ(Column(*table, "ID"), QStringList({"10", "40"}));
}

// ------------------------------------------------------------------ JSON -> fields

TEST(BuildFields, CreatesTheDescribedFields) {
    TMemTable table(QStringLiteral("mt"));
    table.AddField(ftInteger, "OLD");
    table.Open();
    TJson json;
    // The third entry has its keys in another order and no size, which counts as 0. The fourth has
    // an empty name and is named by its place.
    json.Parse("[{\"fieldName\":\"id\",\"dataType\":\"ftLargeint\",\"size\":0},"
               "{\"fieldName\":\"nome\",\"dataType\":\"ftWideString\",\"size\":60},"
               "{\"dataType\":\"ftFMTBcd\",\"fieldName\":\"valor\"},"
               "{\"fieldName\":\"\",\"dataType\":\"ftBlob\",\"size\":0}]");
    TConverter::New()->ForJson(json.JsonArray())->BuildFields(&table);
    // The old field is gone and the table is left closed, so it has to be opened before fields are
    // read; AppendRecords does that itself, as the round trip test shows.
    EXPECT_FALSE(table.Active());
    ASSERT_EQ(table.FieldCount(), 4);
    const std::vector<std::tuple<QString, TFieldType, int>> expected = {
        {"id", ftLargeint, 0}, {"nome", ftWideString, 60}, {"valor", ftFMTBcd, 0}, {"Field4", ftBlob, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(table.Fields(i).FieldName(), std::get<0>(expected[size_t(i)]));
        EXPECT_EQ(table.Fields(i).DataType(), std::get<1>(expected[size_t(i)]));
        EXPECT_EQ(table.Fields(i).Size(), std::get<2>(expected[size_t(i)]));
        EXPECT_TRUE(table.Fields(i).Origin().isEmpty());
    }
    EXPECT_EQ(table.Fields(1).ComponentName(), "mtnome");
}

TEST(BuildFields, ErrorsInOrder) {
    auto table = MakeTable({{ftInteger, "OLD"}});
    TJsonObject object;
    // The kind of node is checked first, then whether there is one at all. Both come before the
    // table is touched, so it is still open after these two errors.
    EXPECT_EQ(ErrorOf<EDataSetConverterException>(
                  [&] { TConverter::New()->ForJson(&object)->BuildFields(table.get()); }),
              "To convert a structure only JSONArray is allowed.");
    EXPECT_EQ(
        ErrorOf<EDataSetConverterException>([&] { TConverter::New()->ForJson()->BuildFields(table.get()); }),
        "JSON Value Uninformed.");
    EXPECT_TRUE(table->Active()); // nothing was touched yet
    EXPECT_EQ(ErrorOf<EDataSetConverterException>(
                  [&] { TConverter::New()->ForJson("[]")->BuildFields(table.get()); }),
              "The JSON is Empty.");
    // An empty array is noticed only after the table has been closed and its fields removed, so
    // this error costs the caller the old structure.
    EXPECT_FALSE(table->Active());
    EXPECT_EQ(table->FieldCount(), 0);
}

TEST(BuildFields, TextWithoutSizeFailsAfterTheFieldJoined) {
    TMemTable table;
    EXPECT_EQ(ErrorOf<EDataSetConverterException>([&] {
                  TConverter::New()
                      ->ForJson("[{\"fieldName\":\"id\",\"dataType\":\"ftInteger\"},"
                                "{\"fieldName\":\"nome\",\"dataType\":\"ftString\",\"size\":0},"
                                "{\"fieldName\":\"x\",\"dataType\":\"ftInteger\"}]")
                      ->BuildFields(&table);
              }),
              "Size not defined for field \"nome\".");
    // Fields are added one after the other and not taken back: "id" and the refused "nome" stay,
    // and "x" is not reached.
    ASSERT_EQ(table.FieldCount(), 2);
    EXPECT_EQ(table.Fields(1).FieldName(), "nome");
}

TEST(BuildFields, UnusableTypeNamesAreRefusedBeforeAnyFieldIsCreated) {
    for (const char* typeName : {"ftNope", "", "ftstring", "ftCursor", "ftTimeStampOffset", "ftUnknown"}) {
        SCOPED_TRACE(typeName);
        TMemTable table;
        // The second entry has a fault of its own, a text field of size 0. The error has to name
        // "bad" nevertheless, which shows that all type names are checked before the first field
        // is made.
        const QString text = QStringLiteral("[{\"fieldName\":\"id\",\"dataType\":\"ftInteger\"},"
                                            "{\"fieldName\":\"nome\",\"dataType\":\"ftString\",\"size\":0},"
                                            "{\"fieldName\":\"bad\",\"dataType\":\"%1\"}]")
                                 .arg(QLatin1String(typeName));
        EXPECT_TRUE(ErrorOf<EDataSetConverterException>([&] {
                        TConverter::New()->ForJson(text)->BuildFields(&table);
                    }).contains(QStringLiteral("\"bad\"")));
        EXPECT_EQ(table.FieldCount(), 0);
    }
    TMemTable table; // a missing "dataType" names no type either
    EXPECT_FALSE(ErrorOf<EDataSetConverterException>([&] {
                     TConverter::New()->ForJson("[{\"fieldName\":\"id\"}]")->BuildFields(&table);
                 }).isEmpty());
    EXPECT_EQ(table.FieldCount(), 0);
}

TEST(BuildFields, NonObjectElementRaisesTheValueTypeError) {
    TMemTable table;
    QString message;
    try {
        TConverter::New()
            ->ForJson("[{\"fieldName\":\"id\",\"dataType\":\"ftInteger\"},5]")
            ->BuildFields(&table);
    } catch (const EDataSetConverterException&) {
        ADD_FAILURE() << "a JSON model error is expected";
    } catch (const Exception& e) {
        message = e.Message();
    }
    EXPECT_EQ(message, "<TJsonValue>\"\" value type error: jvInteger to jvObject");
    // Unlike a bad type name, an element that is no object is met while the fields are being made,
    // so "id" is already there when the error comes.
    EXPECT_EQ(table.FieldCount(), 1);
}

// ------------------------------------------------------------------ JSON -> records

TEST(JsonToRecords, BindingErrors) {
    QString message;
    try {
        TConverter::New()->ForJson(QString());
    } catch (const EDataSetConverterException&) {
        ADD_FAILURE() << "expected the general error";
    } catch (const Exception& e) {
        message = e.Message();
    }
    EXPECT_EQ(message, "JSON string Uninformed.");
    EXPECT_EQ(ErrorOf([] { TConverter::New()->ForJson()->BindText(QString()); }), "JSON string Uninformed.");
    EXPECT_EQ(ErrorOf([] { TConverter::New()->ForJson("42"); }), "<TJson>\"\" parse error: 42");

    TMemTable noFields;
    EXPECT_EQ(ErrorOf<EDataSetConverterException>([&] { AppendText("[]", noFields); }),
              "DataSet without Fields.");
    EXPECT_EQ(ErrorOf<EDataSetConverterException>([&] { UpdateText("[]", noFields); }),
              "DataSet without Fields.");

    TMemTable defsOnly;
    defsOnly.FieldDefs().Add("ID", ftInteger);
    EXPECT_EQ(
        ErrorOf<EDataSetConverterException>([&] { TConverter::New()->ForJson()->AppendRecords(&defsOnly); }),
        "JSON Value Uninformed.");
    // The table had nothing but definitions, and the call opened it before noticing that no JSON
    // was bound. It stays open, with its controls enabled, and the append below goes on from
    // there.
    EXPECT_TRUE(defsOnly.Active());
    EXPECT_FALSE(defsOnly.ControlsDisabled());
    AppendText("[{\"id\":3}]", defsOnly);
    EXPECT_EQ(Column(defsOnly, "ID"), QStringList({"3"}));
}

TEST(JsonToRecords, BindingReplacesTheBoundNode) {
    auto table = MakeTable({{ftInteger, "ID"}});
    TJsonObject object;
    object.Put("id", 1);
    TJsonArray array;
    array.Put(object);
    array.Put(object);
    auto converter = TConverter::New()->ForJson(&object);
    EXPECT_EQ(converter->BindArray(&array).get(), converter.get());
    converter->AppendRecords(table.get());
    // Binding swaps the source and does not add to it: the array gives two records, the object
    // then one more, and the text another two, which makes the five values below. A binding that
    // piled up would give more.
    EXPECT_EQ(table->RecordCount(), 2);
    converter->BindObject(&object)->AppendRecords(table.get());
    EXPECT_EQ(table->RecordCount(), 3);
    converter->BindText("[{\"id\":4},{\"id\":5}]")->AppendRecords(table.get());
    EXPECT_EQ(Column(*table, "ID"), QStringList({"1", "1", "1", "4", "5"}));
    EXPECT_EQ(ErrorOf<EDataSetConverterException>(
                  [&] { converter->BindObject(&object)->BuildFields(table.get()); }),
              "To convert a structure only JSONArray is allowed.");
}

TEST(JsonToRecords, AppendAddsRecordsAtTheEndInArrayOrder) {
    auto table = MakeTable({{ftInteger, "ID"}});
    for (int i = 1; i <= 3; ++i)
        AddRow(*table, {QVariant(i)});
    // The cursor is put on the first record to show that its place does not matter: new rows go to
    // the end. Arrays inside arrays are opened up at each depth, so 5 and 6 keep their place
    // before 7.
    table->SetRecNo(1);
    AppendText("[{\"id\":4},[{\"id\":5},[{\"id\":6}]],{\"id\":7}]", *table);
    EXPECT_EQ(Column(*table, "ID"), QStringList({"1", "2", "3", "4", "5", "6", "7"}));
}

TEST(JsonToRecords, UpdateWritesTheNthElementOverTheNthRecord) {
    struct TCase {
        int Records;
        const char* Rows;
        QStringList Expected;
    };
    // Spare records keep their values, so 3 remains in the second case. With a single record each
    // element is written over it in turn and the last one, 30, stays. A nested array counts on
    // through the records like a flat one.
    const std::vector<TCase> cases = {
        {3, "[{\"id\":10},{\"id\":20},{\"id\":30}]", {"10", "20", "30"}},
        {3, "[{\"id\":10},{\"id\":20}]", {"10", "20", "3"}},
        {1, "[{\"id\":10},{\"id\":20},{\"id\":30}]", {"30"}},
        {2, "[[{\"id\":10},{\"id\":20}]]", {"10", "20"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Rows);
        auto table = MakeTable({{ftInteger, "ID"}});
        for (int i = 1; i <= c.Records; ++i)
            AddRow(*table, {QVariant(i)});
        UpdateText(c.Rows, *table);
        EXPECT_EQ(Column(*table, "ID"), c.Expected);
    }
}

TEST(JsonToRecords, UpdateBeyondTheLastRecordFailsAfterTheEarlierOnes) {
    auto table = MakeTable({{ftInteger, "ID"}});
    AddRow(*table, {QVariant(1)});
    AddRow(*table, {QVariant(2)});
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] {
                     UpdateText("[{\"id\":10},{\"id\":20},{\"id\":30}]", *table);
                 }).isEmpty());
    // Nothing is rolled back: the first two elements have been posted by the time the third finds
    // no record. A caller that wants all or nothing has to see to that itself.
    EXPECT_EQ(Column(*table, "ID"), QStringList({"10", "20"}));

    auto empty = MakeTable({{ftInteger, "ID"}});
    // An empty table has no record to write over, so even one element raises, and update does not
    // append a record in its place.
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { UpdateText("[{\"id\":10}]", *empty); }).isEmpty());
    EXPECT_EQ(empty->RecordCount(), 0);
}

TEST(JsonToRecords, UpdateModeEndsWithTheCall) {
    auto table = MakeTable({{ftInteger, "ID"}, {ftDate, "DT"}});
    AddRow(*table, {QVariant(1), QVariant(QDate(2020, 1, 1))});
    // The bad date makes the update fail halfway through a record, which is when a mode kept in
    // the converter could be left switched on.
    auto converter = TConverter::New()->ForJson("[{\"id\":5,\"dt\":\"bad\"}]");
    EXPECT_FALSE(ErrorOf([&] { converter->UpdateRecords(table.get()); }).isEmpty());
    table->Cancel();
    // The same converter is used again. If it were still updating, 6 would overwrite the first
    // record and leave one row; the two values 1 and 6 show an append, with the cancelled 5 gone.
    converter->BindText("[{\"id\":6,\"dt\":\"2021-02-03\"}]")->AppendRecords(table.get());
    EXPECT_EQ(Column(*table, "ID"), QStringList({"1", "6"}));
}

TEST(JsonToRecords, BoundObjectIsOneRecord) {
    auto table = MakeTable({{ftInteger, "ID"}, {ftString, "NOME", 10}});
    for (int i = 1; i <= 3; ++i)
        AddRow(*table, {QVariant(i), QVariant(QStringLiteral("n%1").arg(i))});
    // A bare object is written over the current record, not the first, so the cursor has to be set
    // before an update. Appending ignores the cursor and adds at the end.
    table->SetRecNo(2);
    UpdateText("{\"nome\":\"editado\",\"id\":22}", *table);
    EXPECT_EQ(Column(*table, "NOME"), QStringList({"n1", "editado", "n3"}));
    AppendText("{\"id\":4,\"nome\":\"novo\"}", *table);
    EXPECT_EQ(Column(*table, "ID"), QStringList({"1", "22", "3", "4"}));
}

TEST(JsonToRecords, RecordReaderLooksUpKeys) {
    auto table = MakeTable({{ftInteger, "ID"},
                            {ftString, "Nome", 20},
                            {ftInteger, "CALC"},
                            {ftBoolean, "ATIVO"},
                            {ftBlob, "FOTO"},
                            {ftCurrency, "PRECO"},
                            {ftString, "OBS", 5}});
    // A read-only field is passed over: the 99 in the JSON is not stored, and the second row does
    // not get a "CALC" key added either.
    table->Fields(2).SetReadOnly(true);
    TJson json;
    // Keys in another case and order, a duplicate key (the first wins), a key for the
    // read-only field, nulls, and keys that are missing.
    json.Parse("[{\"NOME\":\"Ana\",\"nome\":\"Outra\",\"Id\":1,\"calc\":99,\"preco\":null,\"obs\":null},"
               "{\"id\":2}]");
    // The converter works on the caller's own node, not on a parsed copy, so the keys it adds to
    // the rows can be seen in the document afterwards.
    TConverter::New()->ForJson(json.JsonArray())->AppendRecords(table.get());
    EXPECT_EQ(Column(*table, "ID"), QStringList({"1", "2"}));
    EXPECT_EQ(Column(*table, "NOME"), QStringList({"Ana", ""}));
    EXPECT_EQ(Column(*table, "CALC"), QStringList({"<null>", "<null>"}));
    EXPECT_EQ(Column(*table, "ATIVO"), QStringList({"False", "False"}));
    EXPECT_EQ(Column(*table, "FOTO"), QStringList({"", ""}));
    // JSON null and a missing key are not the same: null clears the field, while a missing key
    // stores the type's empty value, here 0 for currency, "" for text and False for a boolean.
    EXPECT_EQ(Column(*table, "PRECO"), QStringList({"<null>", "0"}));
    EXPECT_EQ(Column(*table, "OBS"), QStringList({"<null>", ""}));
    // Missing keys were added to the rows as empty values, under the field's name.
    EXPECT_EQ(json.JsonArray()->Items(1)->AsObject()->Stringify(),
              "{\"id\":2,\"Nome\":null,\"ATIVO\":null,\"FOTO\":null,\"PRECO\":null,\"OBS\":null}");
    // The row had six pairs, the duplicate name included, and two were added. Since such empty
    // values print as null, the document sent on as text and read again would clear those fields
    // instead of setting them to 0 or "".
    EXPECT_EQ(json.JsonArray()->Items(0)->AsObject()->Count(), 8); // only "ATIVO" and "FOTO" added
}

TEST(JsonToRecords, FieldsDifferingOnlyInCaseShareOneKey) {
    auto table = MakeTable({{ftInteger, "Cod"}, {ftInteger, "COD"}});
    TJsonArray rows;
    rows.Put(TJsonEmpty::empty)->AsObject()->Put("cOD", 5);
    // AsObject is called for its effect: it turns the empty element into an object, so that the
    // second row is one without keys.
    rows.Put(TJsonEmpty::empty)->AsObject();
    TConverter::New()->ForJson(&rows)->AppendRecords(table.get());
    EXPECT_EQ(Column(*table, "COD"), QStringList({"5", "0"}));
    table->SetRecNo(1);
    EXPECT_EQ(table->Fields(1).AsInteger(), 5);
    // The missing key is added once, and the second field reads that same pair.
    EXPECT_EQ(rows.Stringify(), "[{\"cOD\":5},{\"Cod\":null}]");
}

TEST(JsonToRecords, JsonNullClearsEveryType) {
    for (const TTypeCase& c : TypeCases()) {
        SCOPED_TRACE(FieldTypeName(c.Type).toStdString());
        auto table = MakeTable({{c.Type, "V", c.Size}});
        AddRow(*table, {c.Value});
        UpdateText("[{\"v\":null}]", *table);
        EXPECT_TRUE(table->Fields(0).IsNull());
    }
}

TEST(JsonToRecords, MissingDateKeyFailsAndKeepsEarlierRows) {
    for (TFieldType type : {ftDate, ftTime, ftDateTime, ftTimeStamp}) {
        SCOPED_TRACE(FieldTypeName(type).toStdString());
        auto table = MakeTable({{ftInteger, "ID"}, {type, "DT"}, {ftString, "NOME", 10}});
        // Each type needs text in its own form in the first row, so that the failure can come from
        // nothing but the key missing in the second.
        const QString valid = type == ftTime   ? "10:11:12"
                              : type == ftDate ? "2024-03-05"
                                               : "2024-03-05T10:11:12Z";
        const QString text =
            QStringLiteral("[{\"id\":1,\"dt\":\"%1\"},{\"id\":2,\"nome\":\"x\"}]").arg(valid);
        EXPECT_FALSE(ErrorOf([&] { AppendText(text, *table); }).isEmpty());
        // For these four types the empty value put in for a missing key is no valid date or time,
        // so it raises where a number would become 0. The row before it has been posted and stays.
        EXPECT_EQ(table->RecordCount(), 1);
        EXPECT_EQ(table->State(), dsInsert); // the failing record stays unposted
        EXPECT_FALSE(table->ControlsDisabled());
        table->Cancel();
        EXPECT_EQ(Column(*table, "NOME"), QStringList({""}));
    }
}

TEST(JsonToRecords, ScalarElementAndAutoAddOffPassModelErrors) {
    auto table = MakeTable({{ftInteger, "ID"}});
    // The element's kind is checked when its turn comes, so the row before it is already in the
    // table when the error is raised.
    EXPECT_EQ(ErrorOf([&] { AppendText("[{\"id\":1},\"x\"]", *table); }),
              "<TJsonValue>\"\" value type error: jvString to jvObject");
    EXPECT_EQ(Column(*table, "ID"), QStringList({"1"}));

    TJsonObject row;
    // Without automatic adding, a missing key is an error of the JSON model itself. The message
    // carries the field's name, ID, as that was the key looked for.
    row.AutoAdd(false);
    row.Put("outro", 1);
    EXPECT_EQ(ErrorOf([&] { TConverter::New()->ForJson(&row)->AppendRecords(table.get()); }),
              "<TJsonObject>ID not found");
}

// ------------------------------------------------------------------ round trip

TEST(RoundTrip, EveryTypeThroughTheWireText) {
    auto source = std::make_unique<TMemTable>();
    // The names are in capitals on purpose: the structure carries them in lower case, and the
    // built table has to end up with the lower-case ones.
    for (const TTypeCase& c : TypeCases())
        source->AddField(c.Type, "F_" + FieldTypeName(c.Type).toUpper(), c.Size);
    source->Open();
    std::vector<QVariant> values;
    for (const TTypeCase& c : TypeCases())
        values.push_back(c.Value);
    AddRow(*source, values);
    for (QVariant& value : values)
        value = QVariant();
    AddRow(*source, values);
    // The third record holds values at the edges, set by position in the type list. The fields not
    // set here stay NULL, so this row mixes both.
    source->Append();
    source->Fields(0).SetAsString(QStringLiteral("çãõ €"));
    source->Fields(4).SetAsInteger(-32768);
    source->Fields(11).SetAsFloat(-1234.5678);
    source->Fields(16).SetAsCurrency(-92233720368.5477);
    source->Fields(19).SetAsDateTime(QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC));
    // 1000 bytes make 1336 Base64 characters, which is 17 full lines of 76 and a last one of 44,
    // so the blob passes through many line breaks on its way.
    source->Fields(21).SetAsBytes(QByteArray(1000, '\xfe'));
    source->Post();

    // The client's packet document, written and read back as text.
    TJsonObject replicate;
    // Each result is copied into the document within the same statement, while the temporary
    // converter that owns it is still alive.
    replicate.Put("structure", *TConverter::New()->ForDataSet(source.get())->FieldsToStructure());
    replicate.Put("data", *TConverter::New()->ForDataSet(source.get())->RecordsToArray());
    TJson document;
    // Going through text drops all that the JSON nodes know beyond their written form, so the
    // types have to be restored from the structure alone.
    document.Parse(replicate.Stringify());

    TMemTable target;
    // The structure has to be used first: without fields, AppendRecords would raise.
    TConverter::New()->ForJson(document.Values("structure")->AsArray())->BuildFields(&target);
    TConverter::New()->ForJson(document.Values("data")->AsArray())->AppendRecords(&target);

    ASSERT_EQ(target.FieldCount(), source->FieldCount());
    ASSERT_EQ(target.RecordCount(), 3);
    for (int f = 0; f < target.FieldCount(); ++f) {
        const TField& expected = source->Fields(f);
        const TField& actual = target.Fields(f);
        SCOPED_TRACE(expected.FieldName().toStdString());
        EXPECT_EQ(actual.FieldName(), expected.FieldName().toLower());
        EXPECT_EQ(actual.DataType(), expected.DataType());
        EXPECT_EQ(actual.Size(), expected.Size());
        for (int r = 1; r <= 3; ++r) {
            // Both tables are moved to the same record, and the two field references taken above
            // then show that record's values.
            source->SetRecNo(r);
            target.SetRecNo(r);
            EXPECT_EQ(actual.IsNull(), expected.IsNull()) << "record " << r;
            if (!expected.IsNull()) {
                EXPECT_EQ(actual.AsVariant(), expected.AsVariant()) << "record " << r;
            }
        }
    }
}

} // namespace
} // namespace kolvane
