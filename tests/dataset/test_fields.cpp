/*
 * Exercises field reads and writes through a one-column in-memory table: null handling,
 * conversions, range limits, date and time precision, and exact error texts. A typical test opens
 * the table, appends a record, writes through one setter and reads the value back through several
 * getters. Where the stored form matters, the record is posted first and the raw record value is
 * compared in both value and type. Field access depends on table state, so columns are added
 * before opening, and writes need an insert or edit state, which posting ends until the next edit.
 */
#include "common/dataset/dataset.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kolvane {
namespace {

// A table with one field of the given type, open and appending a record.
struct OneField {
    // The order matters: the column must exist before the table opens, and Append then puts the
    // table in a state where setters are accepted.
    explicit OneField(TFieldType aType, int aSize = 0) {
        Table.AddField(aType, QStringLiteral("F"), aSize);
        Table.Open();
        Table.Append();
    }
    // The reference points into Table, so it is valid only while this object lives.
    TField& F() { return Table.Fields(0); }
    TMemTable Table;
};

using testsupport::ErrorOf;

TEST(Fields, NullReadsGiveEmptyValuesForEveryType) {
    for (TFieldType type :
         {ftString,   ftWideString, ftMemo,    ftWideMemo, ftSmallint,  ftInteger,  ftShortint, ftLongWord,
          ftLargeint, ftAutoInc,    ftBoolean, ftFloat,    ftSingle,    ftExtended, ftBCD,      ftFMTBcd,
          ftCurrency, ftDate,       ftTime,    ftDateTime, ftTimeStamp, ftBlob,     ftGraphic}) {
        // Names the type in each failure, since the assertions below are shared by all types in
        // the loop.
        SCOPED_TRACE(FieldTypeName(type).toStdString());
        OneField t(type, 10);
        TField& f = t.F();
        EXPECT_TRUE(f.IsNull());
        // A null QString and an empty one compare equal, so this checks that the text is empty,
        // not which of the two it is.
        EXPECT_EQ(f.AsString(), QString());
        EXPECT_TRUE(f.AsBytes().isEmpty());
        EXPECT_TRUE(f.AsVariant().isNull());
        const TFieldStorage s = f.Storage();
        // Numeric reads are checked only for kinds that have them; date and time kinds are checked
        // through AsDateTime instead, and byte fields skip both.
        if (s != TFieldStorage::Date && s != TFieldStorage::Time && s != TFieldStorage::DateTime) {
            if (s != TFieldStorage::Bytes) {
                EXPECT_EQ(f.AsInteger(), 0);
                EXPECT_EQ(f.AsLargeInt(), 0);
                // This also runs for ftBoolean, where AsFloat on a set value raises an error (see
                // the Boolean test). The null answer therefore comes before the check of whether
                // the conversion exists.
                EXPECT_EQ(f.AsFloat(), 0.0);
                EXPECT_EQ(f.AsCurrency(), 0.0);
                EXPECT_FALSE(f.AsBoolean());
            }
        } else {
            EXPECT_FALSE(f.AsDateTime().isValid());
        }
        // A value, then Clear, gives NULL again and keeps the storage type of the null.
        f.SetAsString(s == TFieldStorage::Date       ? QStringLiteral("2024-03-05")
                      : s == TFieldStorage::Time     ? QStringLiteral("10:00:00")
                      : s == TFieldStorage::DateTime ? QStringLiteral("2024-03-05 10:00:00")
                      : s == TFieldStorage::Boolean  ? QStringLiteral("True")
                                                     : QStringLiteral("1"));
        EXPECT_FALSE(f.IsNull());
        f.Clear();
        EXPECT_TRUE(f.IsNull());
        t.Table.Post();
        EXPECT_TRUE(f.IsNull());
        // The posted null still carries the column's storage type: its metatype matches that of
        // NullValue, not that of a bare, typeless QVariant.
        EXPECT_EQ(t.Table.RecordValue(0, 0).metaType(), t.Table.NullValue(0).metaType());
    }
}

// The three signed kinds share one behaviour here: values read back as a 32-bit Int variant, and
// the overflow message names 32 bits even for ftSmallint and ftShortint.
TEST(Fields, IntegerKinds) {
    for (TFieldType type : {ftSmallint, ftInteger, ftShortint}) {
        OneField t(type);
        t.F().SetAsInteger(-7);
        EXPECT_EQ(t.F().AsInteger(), -7);
        EXPECT_EQ(t.F().AsLargeInt(), -7);
        EXPECT_EQ(t.F().AsString(), QStringLiteral("-7"));
        EXPECT_EQ(t.F().AsFloat(), -7.0);
        // Any nonzero number reads as true, including a negative one.
        EXPECT_TRUE(t.F().AsBoolean());
        EXPECT_EQ(t.F().AsVariant().metaType().id(), QMetaType::Int);
        // 1 << 31 is 2147483648, one more than the largest signed 32-bit value, 2147483647.
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsLargeInt(1LL << 31); }),
                  QStringLiteral("Value 2147483648 does not fit in the 32-bit field 'F'"));
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QStringLiteral("12a")); }),
                  QStringLiteral("'12a' is not a valid integer value"));
        // 2.5 becomes 3, so a half is rounded away from zero; truncation or rounding to even would
        // give 2.
        t.F().SetAsFloat(2.5);
        EXPECT_EQ(t.F().AsInteger(), 3);
    }
}

TEST(Fields, SixtyFourBitKinds) {
    // 2^53 + 1 is the first positive integer a double cannot represent. If any step went through a
    // double, 9007199254740993 would come back as 9007199254740992.
    const qint64 big = (1LL << 53) + 1;
    for (TFieldType type : {ftLargeint, ftAutoInc}) {
        OneField t(type);
        t.F().SetAsLargeInt(big);
        EXPECT_EQ(t.F().AsLargeInt(), big);
        EXPECT_EQ(t.F().AsString(), QStringLiteral("9007199254740993"));
        EXPECT_EQ(t.F().AsVariant().metaType().id(), QMetaType::LongLong);
        // Narrowing on read raises an error rather than wrapping. The wording differs from the
        // write error because here the stored value is fine and only the requested type is too
        // small.
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().AsInteger(); }),
                  QStringLiteral("Value 9007199254740993 of field 'F' does not fit in a 32-bit integer"));
        // The most negative value has no positive counterpart in 64 bits, so parsing the digits
        // first and negating afterwards would overflow.
        t.F().SetAsString(QStringLiteral("-9223372036854775808"));
        EXPECT_EQ(t.F().AsLargeInt(), std::numeric_limits<qint64>::min());
        t.F().SetAsInteger(7);
        EXPECT_EQ(t.F().AsInteger(), 7);
    }
}

TEST(Fields, LongWordIsUnsigned32) {
    OneField t(ftLongWord);
    // 4000000000 lies above the signed 32-bit limit of 2147483647 but below the unsigned limit of
    // 4294967295, so it tells the two storage kinds apart.
    t.F().SetAsLargeInt(4000000000LL);
    EXPECT_EQ(t.F().AsLargeInt(), 4000000000LL);
    EXPECT_EQ(t.F().AsString(), QStringLiteral("4000000000"));
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { t.F().AsInteger(); }).isEmpty());
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { t.F().SetAsInteger(-1); }).isEmpty());
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QStringLiteral("-1")); }).isEmpty());
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { t.F().SetAsLargeInt(1LL << 32); }).isEmpty());
    // The largest unsigned 32-bit value, one below the 1 << 32 used above.
    t.F().SetAsString(QStringLiteral("4294967295"));
    EXPECT_EQ(t.F().AsLargeInt(), 4294967295LL);
}

TEST(Fields, Boolean) {
    OneField t(ftBoolean);
    struct {
        const char* text;
        bool value;
    } cases[] = {{"True", true}, {"false", false}, {"T", true}, {"f", false}, {"1", true}, {"0", false}};
    for (const auto& c : cases) {
        t.F().SetAsString(QString::fromLatin1(c.text));
        EXPECT_EQ(t.F().AsBoolean(), c.value) << c.text;
        // The spelling that was written is not kept: "T", "1" and "True" all read back as "True".
        EXPECT_EQ(t.F().AsString(), c.value ? QStringLiteral("True") : QStringLiteral("False"));
        EXPECT_EQ(t.F().AsInteger(), c.value ? 1 : 0);
    }
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QStringLiteral("yes please")); }),
              QStringLiteral("'yes please' is not a valid boolean value"));
    // A boolean converts to an integer, as the loop above shows, but not to a float.
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().AsFloat(); }),
              QStringLiteral("Cannot access field 'F' as type Float"));
}

TEST(Fields, FloatKindsKeepDoubles) {
    for (TFieldType type : {ftFloat, ftSingle, ftExtended}) {
        OneField t(type);
        // The sum is 0.30000000000000004, not 0.3. Comparing with exact equality shows that even
        // ftSingle stores a full double; narrowing to a float would change the value.
        t.F().SetAsFloat(0.1 + 0.2);
        EXPECT_EQ(t.F().AsFloat(), 0.1 + 0.2);
        EXPECT_EQ(t.F().AsExtended(), 0.1 + 0.2);
        // This magnitude is far beyond a single-precision float, whose limit is about 3.4e38, so
        // narrowing would turn it into infinity.
        t.F().SetAsExtended(-1.5e300);
        EXPECT_EQ(t.F().AsFloat(), -1.5e300);
        t.F().SetAsString(QStringLiteral("0.1"));
        EXPECT_EQ(t.F().AsString(), QStringLiteral("0.1"));
        EXPECT_EQ(t.F().AsInteger(), 0);
        // The decimal separator is a dot; a comma is refused rather than treated as a separator or
        // ignored.
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QStringLiteral("1,5")); }),
                  QStringLiteral("'1,5' is not a valid floating point value"));
    }
}

TEST(Fields, DecimalsKeepExactText) {
    for (TFieldType type : {ftBCD, ftFMTBcd}) {
        OneField t(type, 9);
        // This has 29 significant digits, while a double holds about 17, so the text survives only
        // if it is never converted to a number on the way.
        const QString exact = QStringLiteral("-12345678901234567890.123456789");
        t.F().SetAsString(exact);
        EXPECT_EQ(t.F().AsString(), exact);
        EXPECT_EQ(t.F().AsVariant(), QVariant(exact));
        // Reading as a float may lose digits, so this comparison allows a few units in the last
        // place; the stored text is unaffected.
        EXPECT_DOUBLE_EQ(t.F().AsFloat(), -12345678901234567890.123456789);
        t.F().SetAsString(QStringLiteral("1234.50"));
        EXPECT_EQ(t.F().AsString(), QStringLiteral("1234.50")); // trailing zero kept: exact text
        // 1234.50 rounds to 1235, the same rule for halves as in integer fields.
        EXPECT_EQ(t.F().AsInteger(), 1235);
        // A double is turned into its short decimal form, "0.1", not the long expansion of its
        // binary value.
        t.F().SetAsFloat(0.1);
        EXPECT_EQ(t.F().AsString(), QStringLiteral("0.1"));
        // Large doubles are written out in plain digits, without an exponent.
        t.F().SetAsFloat(1e20);
        EXPECT_EQ(t.F().AsString(), QStringLiteral("100000000000000000000"));
        t.F().SetAsLargeInt(-42);
        EXPECT_EQ(t.F().AsString(), QStringLiteral("-42"));
        // NaN is accepted as decimal text, unlike in a currency field, which has no way to
        // represent it.
        t.F().SetAsString(QStringLiteral("NaN"));
        EXPECT_TRUE(std::isnan(t.F().AsFloat()));
        // These cover a second point, trailing letters, a doubled sign, a point without digits, an
        // exponent without digits, and hexadecimal.
        for (const char* bad : {"1.2.3", "12a", "--1", ".", "1e", "0x10"})
            EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QString::fromLatin1(bad)); }),
                      QStringLiteral("'%1' is not a valid decimal value").arg(QLatin1String(bad)));
    }
}

TEST(Fields, CurrencyIsExactFixedPoint) {
    OneField t(ftCurrency);
    // A currency value is stored as a 64-bit integer in units of 1/10000, so 2.5 is held as 25000.
    // The two longest entries are therefore the largest and smallest 64-bit integers divided by
    // 10000. 0.99995 rounds up to 1.0000 and reads as "1", since trailing zeros are dropped here,
    // unlike in decimal fields.
    struct {
        const char* in;
        const char* out;
    } texts[] = {{"12.34", "12.34"},
                 {"-0.0001", "-0.0001"},
                 {"12.34565", "12.3457"}, // fifth decimal rounds half away from zero
                 {"-12.34565", "-12.3457"},
                 {"0.99995", "1"},
                 {"922337203685477.5807", "922337203685477.5807"},
                 {"-922337203685477.5808", "-922337203685477.5808"},
                 {"1e3", "1000"}};
    for (const auto& c : texts) {
        t.F().SetAsString(QString::fromLatin1(c.in));
        EXPECT_EQ(t.F().AsString(), QLatin1String(c.out)) << c.in;
        EXPECT_EQ(t.F().AsVariant(), QVariant(QString::fromLatin1(c.out))) << c.in;
    }
    t.F().SetAsCurrency(1234.5678);
    EXPECT_EQ(t.F().AsCurrency(), 1234.5678);
    EXPECT_EQ(t.F().AsString(), QStringLiteral("1234.5678"));
    t.F().SetAsFloat(0.1 + 0.2); // 0.30000000000000004 becomes 0.3 exactly
    EXPECT_EQ(t.F().AsString(), QStringLiteral("0.3"));
    // 922337203685477.5808 is one unit past the positive limit, although the same digits with a
    // minus sign are accepted above.
    for (const char* bad : {"922337203685477.5808", "abc", "1.2.3"})
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QString::fromLatin1(bad)); }),
                  QStringLiteral("'%1' is not a valid currency value").arg(QLatin1String(bad)));
    // 1e16 scaled by 10000 is 1e20, beyond the 64-bit limit of about 9.22e18.
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { t.F().SetAsCurrency(1e16); }).isEmpty());
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { t.F().SetAsFloat(NAN); }).isEmpty());
}

TEST(Fields, DateKeepsTheCalendarDate) {
    OneField t(ftDate);
    t.F().SetAsString(QStringLiteral("0001-01-01"));
    EXPECT_EQ(t.F().AsDate(), QDate(1, 1, 1));
    EXPECT_EQ(t.F().AsString(), QStringLiteral("0001-01-01"));
    t.F().SetAsDate(QDate(9999, 12, 31));
    // A date read as a date-time becomes midnight labelled UTC.
    EXPECT_EQ(t.F().AsDateTime(), QDateTime(QDate(9999, 12, 31), QTime(0, 0), Qt::UTC));
    // A date-time in any zone gives its own calendar date, not the UTC one.
    t.F().SetAsDateTime(QDateTime(QDate(2024, 3, 5), QTime(23, 30), Qt::OffsetFromUTC, -5 * 3600));
    // 23:30 at five hours behind UTC is 04:30 on 6 March in UTC, so converting before taking the
    // date would store the wrong day.
    EXPECT_EQ(t.F().AsDate(), QDate(2024, 3, 5));
    // The date text must be a real calendar day with a four-digit year, dashes, and two digits for
    // both month and day.
    for (const char* bad : {"2024-02-30", "24-03-05", "2024/03/05", "2024-3-5"})
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QString::fromLatin1(bad)); }),
                  QStringLiteral("'%1' is not a valid date").arg(QLatin1String(bad)));
    // An invalid QDate is the way to write NULL through this setter; it raises no error.
    t.F().SetAsDate(QDate());
    EXPECT_TRUE(t.F().IsNull());
}

TEST(Fields, TimeKeepsMicroseconds) {
    OneField t(ftTime);
    t.F().SetAsTime(QTime(13, 45, 30, 123));
    EXPECT_EQ(t.F().AsTime(), QTime(13, 45, 30, 123));
    EXPECT_EQ(t.F().AsString(), QStringLiteral("13:45:30.123"));
    // A time alone has no date, so the date-time read places it on 1899-12-30.
    EXPECT_EQ(t.F().AsDateTime(), QDateTime(QDate(1899, 12, 30), QTime(13, 45, 30, 123), Qt::UTC));
    // With whole milliseconds the variant is a QTime; the case below with finer digits yields text
    // instead.
    EXPECT_EQ(t.F().AsVariant(), QVariant(QTime(13, 45, 30, 123)));
    // The last microsecond of the day; rounding up at any point would reach 24:00:00, which is not
    // a valid time.
    t.F().SetAsString(QStringLiteral("23:59:59.999999"));
    EXPECT_EQ(t.F().AsMicroTime(), TMicroTime{UsecsPerDay - 1});
    EXPECT_EQ(t.F().AsString(), QStringLiteral("23:59:59.999999"));
    // Qt's type holds milliseconds: cut, not rounded into the next day; binding gets the text.
    EXPECT_EQ(t.F().AsTime(), QTime(23, 59, 59, 999));
    EXPECT_EQ(t.F().AsVariant(), QVariant(QStringLiteral("23:59:59.999999")));
    // 1.9 microseconds is cut to 1: digits past the sixth are dropped, not rounded.
    t.F().SetAsString(QStringLiteral("00:00:00.0000019"));
    EXPECT_EQ(t.F().AsMicroTime(), TMicroTime{1});
    // Seconds may be left out on input, but reading writes them back.
    t.F().SetAsString(QStringLiteral("07:05"));
    EXPECT_EQ(t.F().AsString(), QStringLiteral("07:05:00"));
    // Hour 24, minute 60, a one-digit hour and a point without digits after it are all refused.
    for (const char* bad : {"24:00:00", "12:60:00", "1:00:00", "12:00:00."})
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QString::fromLatin1(bad)); }),
                  QStringLiteral("'%1' is not a valid time").arg(QLatin1String(bad)));
}

TEST(Fields, DateTimeKeepsClockTimeWhateverTheZone) {
    for (TFieldType type : {ftDateTime, ftTimeStamp}) {
        OneField t(type);
        const QDate d(2024, 3, 5);
        const QTime clock(14, 7, 9, 123);
        // The same clock reading is given in local time, UTC and UTC+9; all three must come back
        // unchanged.
        for (const QDateTime& in : {QDateTime(d, clock, Qt::LocalTime), QDateTime(d, clock, Qt::UTC),
                                    QDateTime(d, clock, Qt::OffsetFromUTC, 9 * 3600)}) {
            t.F().SetAsDateTime(in);
            const QDateTime out = t.F().AsDateTime();
            EXPECT_EQ(out.date(), d);
            EXPECT_EQ(out.time(), clock);
            // UTC here is only a label on the stored clock time, not the result of a conversion.
            EXPECT_EQ(out.timeSpec(), Qt::UTC);
        }
        EXPECT_EQ(t.F().AsString(), QStringLiteral("2024-03-05 14:07:09.123"));
        // Text with an offset is converted, unlike a QDateTime: 14:07:09+02:00 is stored as
        // 12:07:09.
        t.F().SetAsString(QStringLiteral("2024-03-05T14:07:09+02:00"));
        EXPECT_EQ(t.F().AsDateTime().time(), QTime(12, 7, 9));
        t.F().SetAsString(QStringLiteral("2024-03-05T14:07:09.5Z"));
        EXPECT_EQ(t.F().AsDateTime().time(), QTime(14, 7, 9, 500));
        // Microseconds, also across midnight by an offset and before 1970.
        t.F().SetAsString(QStringLiteral("1969-03-05T01:00:00.000001+02:00"));
        // 01:00 at +02:00 is 23:00 on the previous day, so the date moves back and the time is 23
        // * 3600 * 1000000 + 1 = 82800000001 microseconds since midnight. The time part stays
        // positive before 1970 because it counts from midnight of its own date.
        EXPECT_EQ(t.F().AsMicroDateTime(), (TMicroDateTime{QDate(1969, 3, 4), Q_INT64_C(82800000001)}));
        EXPECT_EQ(t.F().AsString(), QStringLiteral("1969-03-04 23:00:00.000001"));
        // The variant becomes text because a QDateTime would lose the last microsecond; the
        // AsDateTime read on the next line does drop it.
        EXPECT_EQ(t.F().AsVariant(), QVariant(QStringLiteral("1969-03-04 23:00:00.000001")));
        EXPECT_EQ(t.F().AsDateTime(), QDateTime(QDate(1969, 3, 4), QTime(23, 0), Qt::UTC));
        // 35796 seconds is 9 h 56 min 36 s, and the remaining 584534 is the fraction in
        // microseconds.
        t.F().SetAsMicroDateTime(TMicroDateTime{QDate(2026, 12, 14), Q_INT64_C(35796584534)});
        EXPECT_EQ(t.F().AsString(), QStringLiteral("2026-12-14 09:56:36.584534"));
        EXPECT_EQ(t.F().AsTime(), QTime(9, 56, 36, 584));
        // Text without a time part is accepted and means midnight.
        t.F().SetAsString(QStringLiteral("0001-01-01"));
        EXPECT_EQ(t.F().AsDateTime(), QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC));
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().SetAsString(QStringLiteral("2024-03-05X10:00")); }),
                  QStringLiteral("'2024-03-05X10:00' is not a valid date and time"));
        t.F().SetAsDateTime(QDateTime());
        EXPECT_TRUE(t.F().IsNull());
    }
}

// Every date, time and date-time setter on every kind of field that can hold one, and on one that
// cannot: what is stored (its type and value), or the error. An invalid value clears any field.
TEST(Fields, DateAndTimeSettersOnEveryKindOfField) {
    const QDate date(2024, 3, 5);
    const qint64 clock = Q_INT64_C(50829123000);  // 14:07:09.123
    const qint64 micros = Q_INT64_C(50829123456); // 14:07:09.123456
    // The date used when a bare time is written to a date-time field.
    const QDate base(1899, 12, 30);
    using TSet = std::function<void(TField&, bool aValid)>;
    // The setters are wrapped in one signature so that a single table can drive them; aValid false
    // passes the invalid value of the same type.
    const TSet setDateTime = [&](TField& f, bool aValid) {
        // Another zone's clock time is kept as it reads.
        f.SetAsDateTime(aValid ? QDateTime(date, QTime(14, 7, 9, 123), Qt::OffsetFromUTC, 9 * 3600)
                               : QDateTime());
    };
    const TSet setDate = [&](TField& f, bool aValid) { f.SetAsDate(aValid ? date : QDate()); };
    const TSet setTime = [&](TField& f, bool aValid) {
        f.SetAsTime(aValid ? QTime(14, 7, 9, 123) : QTime());
    };
    const TSet setMicroDateTime = [&](TField& f, bool aValid) {
        f.SetAsMicroDateTime(aValid ? TMicroDateTime{date, micros} : TMicroDateTime{});
    };
    const TSet setMicroTime = [&](TField& f, bool aValid) {
        f.SetAsMicroTime(aValid ? TMicroTime{micros} : TMicroTime{});
    };
    // The microsecond setters report the plain "DateTime" or "Time" kind, so both families share
    // these messages.
    const auto cannot = [](const char* aKind) {
        return QStringLiteral("Cannot access field 'F' as type %1").arg(QLatin1String(aKind));
    };
    // One setter and field pairing. Parts the field lacks are dropped, and parts the value lacks
    // are filled in when storing to a date-time: a date gets midnight, a time gets the base date.
    // A pure date and a pure time refuse each other. ftVariant takes the Qt types but refuses the
    // microsecond ones. An empty error marks a pairing that succeeds.
    struct TCase {
        const char* setter;
        TSet set;
        TFieldType type;
        QVariant stored; // invalid when the setter fails
        QString error;
    } cases[] = {
        {"DateTime", setDateTime, ftDate, QVariant(date), {}},
        {"DateTime", setDateTime, ftTime, QVariant::fromValue(TMicroTime{clock}), {}},
        {"DateTime", setDateTime, ftDateTime, QVariant::fromValue(TMicroDateTime{date, clock}), {}},
        {"DateTime", setDateTime, ftWideString, QVariant(QStringLiteral("2024-03-05 14:07:09.123")), {}},
        {"DateTime", setDateTime, ftVariant, QVariant(QDateTime(date, QTime(14, 7, 9, 123), Qt::UTC)), {}},
        {"DateTime", setDateTime, ftInteger, {}, cannot("DateTime")},
        {"Date", setDate, ftDate, QVariant(date), {}},
        {"Date", setDate, ftTime, {}, cannot("Date")},
        {"Date", setDate, ftDateTime, QVariant::fromValue(TMicroDateTime{date, 0}), {}},
        {"Date", setDate, ftWideString, QVariant(QStringLiteral("2024-03-05")), {}},
        {"Date", setDate, ftVariant, QVariant(date), {}},
        {"Date", setDate, ftInteger, {}, cannot("Date")},
        {"Time", setTime, ftDate, {}, cannot("Time")},
        {"Time", setTime, ftTime, QVariant::fromValue(TMicroTime{clock}), {}},
        {"Time", setTime, ftDateTime, QVariant::fromValue(TMicroDateTime{base, clock}), {}},
        {"Time", setTime, ftWideString, QVariant(QStringLiteral("14:07:09.123")), {}},
        {"Time", setTime, ftVariant, QVariant(QTime(14, 7, 9, 123)), {}},
        {"Time", setTime, ftInteger, {}, cannot("Time")},
        {"MicroDateTime", setMicroDateTime, ftDate, QVariant(date), {}},
        {"MicroDateTime", setMicroDateTime, ftTime, QVariant::fromValue(TMicroTime{micros}), {}},
        {"MicroDateTime",
         setMicroDateTime,
         ftDateTime,
         QVariant::fromValue(TMicroDateTime{date, micros}),
         {}},
        {"MicroDateTime",
         setMicroDateTime,
         ftWideString,
         QVariant(QStringLiteral("2024-03-05 14:07:09.123456")),
         {}},
        {"MicroDateTime", setMicroDateTime, ftVariant, {}, cannot("DateTime")},
        {"MicroDateTime", setMicroDateTime, ftInteger, {}, cannot("DateTime")},
        {"MicroTime", setMicroTime, ftDate, {}, cannot("Time")},
        {"MicroTime", setMicroTime, ftTime, QVariant::fromValue(TMicroTime{micros}), {}},
        {"MicroTime", setMicroTime, ftDateTime, QVariant::fromValue(TMicroDateTime{base, micros}), {}},
        {"MicroTime", setMicroTime, ftWideString, QVariant(QStringLiteral("14:07:09.123456")), {}},
        {"MicroTime", setMicroTime, ftVariant, {}, cannot("Time")},
        {"MicroTime", setMicroTime, ftInteger, {}, cannot("Time")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.setter) + " on " + FieldTypeName(c.type).toStdString());
        OneField t(c.type);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(ErrorOf<EDatabaseError>([&] { c.set(t.F(), true); }), c.error);
            EXPECT_TRUE(t.F().IsNull());
            // The refused write left the field NULL, so a value of the field's own format is put
            // in to give the clearing step below something to remove.
            t.F().SetAsString(c.type == ftDate   ? QStringLiteral("2024-01-01")
                              : c.type == ftTime ? QStringLiteral("10:00:00")
                                                 : QStringLiteral("1"));
        } else {
            c.set(t.F(), true);
            t.Table.Post();
            // The metatype is compared separately because QVariant equality can convert between
            // types and hide a wrong storage type.
            EXPECT_EQ(t.Table.RecordValue(0, 0).metaType(), c.stored.metaType());
            EXPECT_EQ(t.Table.RecordValue(0, 0), c.stored);
            // Posting ended the insert, so the record must be reopened before the clearing write
            // below.
            t.Table.Edit();
        }
        // An invalid value clears whatever was there, on every kind of field.
        ASSERT_FALSE(t.F().IsNull());
        // This clears even fields that refuse a valid value from the same setter, such as an
        // integer field given an invalid date, so invalidity is handled before the field kind is
        // checked.
        c.set(t.F(), false);
        EXPECT_TRUE(t.F().IsNull());
    }
}

TEST(Fields, TextKeepsAnyLengthAndEmptyIsNotNull) {
    for (TFieldType type : {ftString, ftWideString, ftMemo, ftWideMemo, ftFixedChar, ftGuid}) {
        // The size of 3 is descriptive only: longer text is stored whole, and Size still reports
        // 3.
        OneField t(type, 3);
        const QString text = QStringLiteral("Ünïcødé € 日本 😀 longer than three");
        t.F().SetAsString(text);
        EXPECT_EQ(t.F().AsString(), text);
        EXPECT_EQ(t.F().Size(), 3);
        EXPECT_EQ(t.F().AsBytes(), text.toUtf8());
        // Even a null QString is stored as empty text, not as NULL; on a text field, NULL comes
        // from Clear or from an invalid value in a typed setter.
        t.F().SetAsString(QString());
        EXPECT_FALSE(t.F().IsNull());
        EXPECT_EQ(t.F().AsString(), QString());
        t.F().SetAsInteger(12);
        EXPECT_EQ(t.F().AsInteger(), 12);
        EXPECT_EQ(t.F().AsString(), QStringLiteral("12"));
        t.F().SetAsString(QStringLiteral("x"));
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().AsInteger(); }),
                  QStringLiteral("'x' is not a valid integer value"));
    }
}

TEST(Fields, EmptyTextClearsNonTextFields) {
    for (TFieldType type : {ftInteger, ftLargeint, ftFloat, ftFMTBcd, ftCurrency, ftDate, ftBoolean}) {
        OneField t(type);
        t.F().SetAsString(type == ftDate ? QStringLiteral("2024-01-01") : QStringLiteral("1"));
        ASSERT_FALSE(t.F().IsNull());
        // Blank text counts as empty for these kinds, so two spaces write NULL instead of raising
        // a parse error.
        t.F().SetAsString(QStringLiteral("  "));
        EXPECT_TRUE(t.F().IsNull()) << FieldTypeName(type).toStdString();
    }
}

TEST(Fields, BlobBytesWithNulsRoundTrip) {
    for (TFieldType type : {ftBlob, ftGraphic, ftStream, ftBytes}) {
        OneField t(type);
        // The explicit length is needed because the data starts with a NUL; without it the array
        // would end there and be empty.
        const QByteArray bytes("\0\x01\xff\r\n\0", 6);
        t.F().SetAsBytes(bytes);
        EXPECT_EQ(t.F().AsBytes(), bytes);
        EXPECT_EQ(t.F().AsVariant().toByteArray(), bytes);
        t.F().SetAsBytes(QByteArray());
        EXPECT_FALSE(t.F().IsNull()); // no bytes is a value; NULL only through Clear
        // The field holds an empty but non-null value here, so the conversion is refused instead
        // of returning the 0 that NULL gives on numeric fields.
        EXPECT_EQ(ErrorOf<EDatabaseError>([&] { t.F().AsInteger(); }),
                  QStringLiteral("Cannot access field 'F' as type Integer"));
    }
}

TEST(Fields, SetAsVariantConvertsToTheFieldType) {
    // The input variant's type differs from the storage type in many rows. The largest unsigned
    // 64-bit number goes to a decimal field as text, since it exceeds a signed 64-bit integer.
    // 03:04:05.006 is 11045 seconds and 6 milliseconds, or 11045006000 microseconds.
    struct Case {
        TFieldType type;
        QVariant in;
        QVariant stored;
    } cases[] = {
        {ftInteger, QVariant(qlonglong(5)), QVariant(5)},
        {ftLargeint, QVariant(qulonglong(5)), QVariant(qlonglong(5))},
        {ftFloat, QVariant(3), QVariant(3.0)},
        {ftFMTBcd, QVariant(QStringLiteral("1.50")), QVariant(QStringLiteral("1.50"))},
        {ftFMTBcd, QVariant(qulonglong(18446744073709551615ULL)),
         QVariant(QStringLiteral("18446744073709551615"))},
        {ftBoolean, QVariant(1), QVariant(true)},
        {ftWideString, QVariant(42), QVariant(QStringLiteral("42"))},
        {ftDate, QVariant(QDateTime(QDate(2020, 1, 2), QTime(3, 4), Qt::UTC)), QVariant(QDate(2020, 1, 2))},
        {ftDateTime, QVariant(QDate(2020, 1, 2)), QVariant::fromValue(TMicroDateTime{QDate(2020, 1, 2), 0})},
        {ftDateTime, QVariant(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC)),
         QVariant::fromValue(TMicroDateTime{QDate(2020, 1, 2), Q_INT64_C(11045006000)})},
        {ftDateTime, QVariant::fromValue(TMicroDateTime{QDate(1960, 1, 2), 1}),
         QVariant::fromValue(TMicroDateTime{QDate(1960, 1, 2), 1})},
        {ftTime, QVariant(QTime(3, 4, 5, 6)), QVariant::fromValue(TMicroTime{Q_INT64_C(11045006000)})},
        {ftTime, QVariant::fromValue(TMicroTime{1}), QVariant::fromValue(TMicroTime{1})},
        {ftBlob, QVariant(QByteArray("ab")), QVariant(QByteArray("ab"))},
        {ftCurrency, QVariant(QStringLiteral("2.5")), QVariant(qlonglong(25000))},
    };
    for (const Case& c : cases) {
        OneField t(c.type);
        t.F().SetAsVariant(c.in);
        t.Table.Post();
        EXPECT_EQ(t.Table.RecordValue(0, 0), c.stored) << FieldTypeName(c.type).toStdString();
        EXPECT_EQ(t.Table.RecordValue(0, 0).metaType(), c.stored.metaType());
        t.Table.Edit();
        // An invalid QVariant writes NULL, whatever the field type.
        t.F().SetAsVariant(QVariant());
        EXPECT_TRUE(t.F().IsNull());
    }
}

TEST(Fields, WritesNeedEditStateAndAWritableField) {
    TMemTable table;
    table.AddField(ftInteger, QStringLiteral("A"));
    // On a closed table even a read raises an error, while on an open but empty one the field
    // simply reads as NULL.
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { table.Fields(0).AsInteger(); }),
              QStringLiteral("Cannot perform this operation on a closed dataset"));
    table.Open();
    EXPECT_TRUE(table.Fields(0).IsNull()); // empty dataset: NULL
    // The table is open but no record is being inserted or edited, so the write is refused before
    // any value is stored.
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { table.Fields(0).SetAsInteger(1); }),
              QStringLiteral("Dataset not in edit or insert mode"));
    table.Append();
    // Set after Append, so the table state now allows writing and the error can only come from the
    // field itself.
    table.Fields(0).SetReadOnly(true);
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { table.Fields(0).SetAsInteger(1); }),
              QStringLiteral("Field 'A' cannot be modified"));
    // Clear counts as a write and respects the read-only flag too.
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { table.Fields(0).Clear(); }),
              QStringLiteral("Field 'A' cannot be modified"));
}

TEST(Fields, MetadataAndNestedDataSet) {
    TMemTable table(QStringLiteral("Tbl"));
    TField& f = table.AddField(ftDataSet, QStringLiteral("Items"));
    TField& g = table.AddField(ftInteger, QStringLiteral("N"));
    // Until a label is set, the display label falls back to the field name.
    EXPECT_EQ(f.DisplayLabel(), QStringLiteral("Items"));
    f.SetDisplayLabel(QStringLiteral("Itens"));
    f.SetOrigin(QStringLiteral("JSONArray"));
    f.SetComponentName(QStringLiteral("TblItems"));
    f.SetFieldKind(fkData);
    EXPECT_EQ(f.DisplayLabel(), QStringLiteral("Itens"));
    EXPECT_EQ(f.Origin(), QStringLiteral("JSONArray"));
    EXPECT_EQ(f.ComponentName(), QStringLiteral("TblItems"));
    EXPECT_EQ(f.DataSet(), &table);
    EXPECT_EQ(g.Index(), 1);
    EXPECT_EQ(g.NestedDataSet(), nullptr);
    // Fatal on failure, because the pointer is dereferenced below.
    ASSERT_NE(f.NestedDataSet(), nullptr);
    table.Open();
    EXPECT_TRUE(f.IsNull());
    TMemTable& nested = *f.NestedDataSet();
    nested.AddField(ftWideString, QStringLiteral("Name"), 20);
    nested.Open();
    nested.Append();
    nested.Fields(0).SetAsString(QStringLiteral("x"));
    nested.Post();
    // The dataset field stops being NULL once its nested table holds a record, with no write to
    // the field and without the outer table entering insert or edit state.
    EXPECT_FALSE(f.IsNull());
    // Field lookup ignores case: "name" finds the column added as "Name".
    EXPECT_EQ(f.NestedDataSet()->FieldByName(QStringLiteral("name")).AsString(), QStringLiteral("x"));
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { f.SetFieldName(QStringLiteral("other")); }).isEmpty());
}

} // namespace
} // namespace kolvane
