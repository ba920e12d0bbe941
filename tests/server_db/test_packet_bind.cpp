// What the paths that bind from the decoded packet write: each text exactly as the reference's
// own functions give it, and a JSON packet decoded into the same values as the same rows sent as a
// binary stream.
#include "common/dataset/dataset_stream.h"
#include "common/dataset/packet_columns.h"
#include "common/dataset_converter/dataset_converter.h"
#include "common/json/json.h"
#include "server/apply/bind_text.h"
#include "server/apply/packet_read.h"

#include <QVariant>
#include <QtEndian>

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>

using namespace kolvane;
using namespace kolvane::server;

namespace {

TEST(BindText, TextsAreTheReferencesTexts) {
    std::mt19937 random(31);
    const auto pick = [&](qint64 aBound) { return qint64(random() % quint64(aBound)); };
    // Dates: the plain years, their edges, and years the reference writes otherwise.
    std::vector<qint64> days = {QDate(1, 1, 1).toJulianDay(),
                                QDate(9999, 12, 31).toJulianDay(),
                                QDate(-1, 12, 31).toJulianDay(),
                                QDate(10000, 1, 1).toJulianDay(),
                                QDate(-4713, 1, 1).toJulianDay(),
                                QDate(1970, 1, 1).toJulianDay(),
                                0};
    for (int i = 0; i < 2000; ++i)
        days.push_back(pick(5000000) - 1000000);
    for (const qint64 jd : days) {
        SCOPED_TRACE(jd);
        const QDate date = QDate::fromJulianDay(jd);
        std::string text;
        AppendDateText(text, jd);
        EXPECT_EQ(text, QVariant(date).toString().toStdString());
        EXPECT_EQ(text, date.toString(Qt::ISODate).toStdString());
        const qint64 us = pick(UsecsPerDay);
        for (const int digits : {0, 3, 6}) {
            text.clear();
            AppendDateTimeText(text, jd, us, digits);
            EXPECT_EQ(text, FormatDateTimeDigits(TMicroDateTime{date, us}, digits).toStdString());
            text.clear();
            AppendTimeText(text, us, digits);
            EXPECT_EQ(text, FormatTimeDigits(TMicroTime{us}, digits).toStdString());
        }
    }
    for (const qint64 edge : {qint64(0), UsecsPerDay - 1, qint64(999), qint64(1000)}) {
        std::string text;
        AppendTimeText(text, edge, 6);
        EXPECT_EQ(text, FormatTimeDigits(TMicroTime{edge}, 6).toStdString());
    }
    std::vector<qint64> amounts = {0,
                                   1,
                                   -1,
                                   10000,
                                   -10000,
                                   12345,
                                   10,
                                   std::numeric_limits<qint64>::min(),
                                   std::numeric_limits<qint64>::max()};
    for (int i = 0; i < 2000; ++i)
        amounts.push_back(qint64((quint64(random()) << 32) | random()) >> pick(60));
    for (const qint64 amount : amounts) {
        std::string text;
        AppendCurrencyText(text, amount);
        EXPECT_EQ(text, CurrencyToText(amount).toStdString()) << amount;
        text.clear();
        AppendInteger(text, amount);
        EXPECT_EQ(text, QString::number(amount).toStdString());
    }
}

// UTF-16 big-endian units of aText.
QByteArray Units(const QString& aText) {
    QByteArray units(aText.size() * 2, Qt::Uninitialized);
    qToBigEndian<quint16>(aText.utf16(), aText.size(), units.data());
    return units;
}

TEST(BindText, Utf8IsTheTextsOwnWithoutSurrogates) {
    std::mt19937 random(37);
    const char16_t pool[] = {u'a',  u'\\',  u'\n',  u'\r',  u'\t',  u'\0',  0x7F,   0x80,   0xE7,  0x7FF,
                             0x800, 0x20AC, 0xFEFF, 0xFFFE, 0xFFFF, 0xD83D, 0xDE00, 0xD800, 0xDFFF};
    for (int n = 0; n < 3000; ++n) {
        QString text;
        for (int i = int(random() % 12); i > 0; --i)
            text += QChar(pool[random() % std::size(pool)]);
        SCOPED_TRACE(
            QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2).toHex().toStdString());
        const bool surrogates =
            std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSurrogate(); });
        for (const bool escape : {false, true}) {
            std::string out = "kept";
            ASSERT_EQ(AppendUtf8(out, Units(text), escape), !surrogates);
            if (surrogates) {
                EXPECT_EQ(out, "kept");
                continue;
            }
            QByteArray expected = text.toUtf8();
            if (escape)
                expected.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t");
            EXPECT_EQ(out, "kept" + expected.toStdString());
        }
        EXPECT_EQ(HasUnit(Units(text), u'\0'), text.contains(QChar(0)));
    }
}

// A cell by its type and exact value (a double by its bits).
std::string Describe(const QVariant& aValue) {
    if (aValue.isNull())
        return std::string(aValue.metaType().name()) + ":NULL";
    if (aValue.typeId() == QMetaType::Double)
        return "double:" + std::to_string(std::bit_cast<quint64>(aValue.toDouble()));
    if (aValue.metaType() == QMetaType::fromType<TMicroDateTime>()) {
        const TMicroDateTime v = aValue.value<TMicroDateTime>();
        return "datetime:" + std::to_string(v.Date.toJulianDay()) + "/" + std::to_string(v.Usecs);
    }
    if (aValue.metaType() == QMetaType::fromType<TMicroTime>())
        return "time:" + std::to_string(aValue.value<TMicroTime>().Usecs);
    if (aValue.typeId() == QMetaType::QByteArray)
        return "bytes:" + aValue.toByteArray().toHex().toStdString();
    return std::string(aValue.metaType().name()) + ":" + aValue.toString().toStdString();
}

// Random rows of every column class the JSON mode carries. aExact: only values it carries exactly
// (it writes decimals as numbers, without their trailing zeros, and times to the second).
std::unique_ptr<TMemTable> JsonRows(bool aExact, quint32 aSeed) {
    std::mt19937 random(aSeed);
    const auto pick = [&](int aBound) { return int(random() % unsigned(aBound)); };
    auto rows = std::make_unique<TMemTable>(QStringLiteral("rows"));
    const std::vector<std::pair<TFieldType, const char*>> columns = {
        {ftInteger, "id"},    {ftWideString, "t"}, {ftFMTBcd, "n"},      {ftLargeint, "big"},
        {ftFloat, "f"},       {ftBoolean, "flag"}, {ftDate, "d"},        {ftTime, "tm"},
        {ftDateTime, "ts"},   {ftBlob, "b"},       {ftCurrency, "cash"}, {ftSmallint, "small"},
        {ftLongWord, "word"}, {ftMemo, "memo"}};
    for (const auto& [type, name] : columns)
        rows->AddField(type, QString::fromLatin1(name), type == ftFMTBcd ? 4 : 40);
    rows->Open();
    const QStringList texts = {"", "x", "Ação ü € 日本", "😀", "it's \"quoted\"", "a\\b\tc\nd", "trailing  "};
    for (int r = 0; r < 700; ++r) {
        std::vector<QVariant> v(columns.size());
        v[0] = QVariant(r);
        v[1] = QVariant(texts[pick(int(texts.size()))]);
        const int fraction = aExact ? pick(1000) * 10 + 1 + pick(9) : pick(10000);
        v[2] = QVariant(QStringLiteral("%1%2.%3")
                            .arg(pick(2) ? QStringLiteral("-") : QString())
                            .arg(aExact ? qint64(pick(100000)) : qint64(random()) * 1000003)
                            .arg(fraction, 4, 10, QLatin1Char('0')));
        v[3] = QVariant(qlonglong((quint64(random()) << 32) | random()));
        v[4] = QVariant(pick(5) == 0 ? -0.0 : (pick(2000000) - 1000000) / 64.0);
        v[5] = QVariant(pick(2) == 1);
        v[6] = QVariant(QDate(1900, 1, 1).addDays(pick(73000)));
        const qint64 us = aExact ? qint64(pick(86400)) * 1000000 : qint64(pick(86400000)) * 1000 + pick(1000);
        v[7] = QVariant::fromValue(TMicroTime{us});
        v[8] = QVariant::fromValue(TMicroDateTime{QDate(1950, 1, 1).addDays(pick(40000)), us});
        QByteArray bytes("", 0);
        for (int n = pick(12); n > 0; --n)
            bytes.append(char(pick(256)));
        v[9] = QVariant(bytes);
        v[10] = QVariant(qlonglong(pick(2000000000)) * (pick(2) ? 1 : -1));
        v[11] = QVariant(pick(65536) - 32768);
        v[12] = QVariant(uint(random()));
        v[13] = QVariant(texts[pick(int(texts.size()))].repeated(pick(3)));
        for (size_t c = 1; c < v.size(); ++c)
            if (pick(6) == 0)
                v[c] = rows->NullValue(int(c));
        rows->AppendRecordValues(v);
    }
    rows->First();
    return rows;
}

struct TJsonPacket {
    QString Header;  // the document without rows, as a binary request's header
    QByteArray Body; // the whole document
    TJsonArray Structure, Data;
};

void FillJsonPacket(TMemTable& aRows, TJsonPacket& aPacket) {
    TJsonObject headers;
    headers.Parse(QStringLiteral(R"({"teble_name":"t","pks":["id"],"fields":["t"]})"));
    TJsonObject document;
    document.Put(QStringLiteral("params"), TJsonObject());
    document.Put(QStringLiteral("headers"), headers);
    aPacket.Header = document.Stringify();
    TJsonObject replicate;
    aPacket.Structure.Parse(TConverter::New()->ForDataSet(&aRows)->FieldsToStructure()->Stringify());
    aPacket.Data.Parse(TConverter::New()->ForDataSet(&aRows)->RecordsToArray()->Stringify());
    replicate.Put(QStringLiteral("structure"), aPacket.Structure);
    replicate.Put(QStringLiteral("data"), aPacket.Data);
    document.Put(QStringLiteral("replicate"), replicate);
    aPacket.Body = document.Stringify().toLatin1();
}

// A JSON packet is decoded whole, into the values the converter gives converting its rows at once,
// cell by cell (an empty text or BLOB as the stream's reader gives it, never null); the same rows
// sent as a binary stream decode into the same values where the JSON mode carries them exactly.
TEST(JsonPacket, DecodesIntoTheConvertersAndTheBinaryPacketsValues) {
    for (const bool exact : {false, true}) {
        SCOPED_TRACE(exact);
        const auto rows = JsonRows(exact, exact ? 41 : 43);
        TJsonPacket json;
        FillJsonPacket(*rows, json);
        const auto fromJson = ReadPacket(QString(), json.Body, false, {}, nullptr);
        const TPacketColumns* actual = fromJson->Rows().Columns();
        ASSERT_TRUE(actual) << "the JSON packet is decoded whole";
        TMemTable converted;
        TConverter::New()->ForJson(&json.Structure)->BuildFields(&converted);
        TConverter::New()->ForJson(&json.Data)->AppendRecords(&converted);
        const auto binary = ReadPacket(json.Header, WriteDataSetStream(*rows), true, {}, nullptr);
        const TPacketColumns* expected = binary->Rows().Columns();
        ASSERT_TRUE(expected);
        ASSERT_EQ(actual->RowCount(), converted.RecordCount());
        ASSERT_EQ(actual->ColumnCount(), converted.FieldCount());
        const TMemTable& fields = fromJson->Rows().Rows();
        for (int c = 0; c < actual->ColumnCount(); ++c) {
            SCOPED_TRACE(fields.Fields(c).FieldName().toStdString());
            ASSERT_EQ(actual->Column(c).Storage(), converted.Fields(c).Storage());
            ASSERT_EQ(actual->Column(c).Storage(), expected->Column(c).Storage());
            for (int r = 0; r < actual->RowCount(); ++r) {
                const std::string value = Describe(actual->Value(r, c, fields.NullValue(c)));
                QVariant reference = converted.RecordValue(r, c);
                if (reference.typeId() == QMetaType::QString && !reference.isNull() &&
                    reference.toString().isEmpty())
                    reference = QVariant(QStringLiteral(""));
                ASSERT_EQ(value, Describe(reference)) << "row " << r;
                if (exact) {
                    ASSERT_EQ(value, Describe(expected->Value(r, c, binary->Rows().Rows().NullValue(c))))
                        << "row " << r;
                }
            }
        }
    }
}

} // namespace
