#include "common/core/ini_file.h"

#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/excerpt.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <limits>
#include <string>

// Debian builds SimpleIni for ICU conversion only.
#define SI_CONVERT_ICU
#include <SimpleIni.h>

namespace kolvane {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool HasLineBreakOrNul(const QString& aText) {
    for (const QChar c : aText) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.isNull())
            return true;
    }
    return false;
}

bool IsQuoted(const QByteArray& aText) {
    return aText.size() >= 2 && aText.startsWith('"') && aText.endsWith('"');
}

// The file form of a value. The reader trims blanks around a value and strips
// one pair of surrounding double quotes, so a value with outer blanks or outer
// quotes is wrapped in one more pair of quotes.
QByteArray ToFileForm(const QString& aValue) {
    QByteArray text = aValue.toUtf8();
    if (IsQuoted(text) || (!text.isEmpty() && (IsBlank(text.front()) || IsBlank(text.back()))))
        text = '"' + text + '"';
    return text;
}

QString FromFileForm(const char* aText) {
    QByteArray text(aText);
    if (IsQuoted(text))
        text = text.mid(1, text.size() - 2);
    return QString::fromUtf8(text);
}

// Raises unless the reader takes every line of aData as written.
void CheckWholeFile(const QString& aFileName, const QByteArray& aData) {
    const auto fail = [&](const QString& aWhy) {
        throw Exception(QStringLiteral("Cannot read settings file \"%1\": %2").arg(aFileName, aWhy));
    };
    const qsizetype nul = aData.indexOf('\0');
    if (nul >= 0)
        fail(QStringLiteral("it holds a NUL byte at offset %1 (saved as UTF-16? it must be UTF-8 text)")
                 .arg(nul));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    [[maybe_unused]] const QString decoded = utf8.decode(aData);
    if (utf8.hasError())
        fail(QStringLiteral("it is not UTF-8 text"));
    QByteArray data = aData;
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    const QList<QByteArray> lines = data.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray text = lines[i].trimmed(); // a CRLF line's "\r" too
        if (text.isEmpty() || text.startsWith(';') || text.startsWith('#'))
            continue;
        if (text.startsWith('[')) {
            if (text.indexOf(']') > 1)
                continue;
        } else if (text.indexOf('=') > 0) {
            continue;
        }
        fail(QStringLiteral("line %1 (\"%2\") is neither a [section], a key=value nor a comment")
                 .arg(i + 1)
                 .arg(Excerpt(QString::fromUtf8(text))));
    }
}

} // namespace

int ParseIniInteger(const QString& aText, bool aAllowHex) {
    qsizetype i = 0;
    bool negative = false;
    if (i < aText.size() && (aText[i] == QLatin1Char('+') || aText[i] == QLatin1Char('-'))) {
        negative = aText[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (aAllowHex && aText.size() - i > 2 && aText[i] == QLatin1Char('0') &&
        (aText[i + 1] == QLatin1Char('x') || aText[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    if (i >= aText.size())
        return 0;
    // Accumulate the magnitude in 64 bits; 32-bit range is checked at the end.
    qint64 value = 0;
    for (; i < aText.size(); ++i) {
        const char16_t c = aText[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return 0;
        value = value * base + digit;
        if (value > qint64(1) << 32)
            return 0;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(value);
}

QString SettingsFilePath(QString& aIniFile) {
    if (aIniFile.trimmed().isEmpty()) {
        const QString program = TAppPaths::ProgramFileName();
        const qsizetype dot = program.lastIndexOf(QLatin1Char('.'));
        aIniFile = (dot > 0 ? program.left(dot) : program) + QStringLiteral(".ini");
    }
    return TAppPaths::SettingsDir() + aIniFile;
}

struct TIniFile::TData {
    CSimpleIniA Ini{/*a_bIsUtf8*/ true, /*a_bMultiKey*/ false, /*a_bMultiLine*/ false};
};

TIniFile::TIniFile(const QString& aFileName, bool aWhole)
    : FFileName(aFileName), FData(std::make_unique<TData>()) {
    FData->Ini.SetSpaces(false);
    // Quotes are handled in ToFileForm/FromFileForm so that values held in memory
    // are always in file form, whether they were loaded or written.
    FData->Ini.SetQuotes(false);

    QFile file(aFileName);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(
            QStringLiteral("Cannot read settings file \"%1\": %2").arg(aFileName, file.errorString()));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Exception(
            QStringLiteral("Cannot read settings file \"%1\": %2").arg(aFileName, file.errorString()));
    if (aWhole)
        CheckWholeFile(aFileName, data);
    if (FData->Ini.LoadData(data.constData(), static_cast<size_t>(data.size())) < 0)
        throw Exception(QStringLiteral("Cannot read settings file \"%1\": out of memory").arg(aFileName));
}

TIniFile::~TIniFile() = default;

bool TIniFile::SectionExists(const QString& aSection) const {
    return FData->Ini.GetSection(aSection.toUtf8().constData()) != nullptr;
}

bool TIniFile::ValueExists(const QString& aSection, const QString& aKey) const {
    return FData->Ini.GetValue(aSection.toUtf8().constData(), aKey.toUtf8().constData()) != nullptr;
}

QStringList TIniFile::Keys(const QString& aSection) const {
    CSimpleIniA::TNamesDepend keys;
    FData->Ini.GetAllKeys(aSection.toUtf8().constData(), keys);
    keys.sort(CSimpleIniA::Entry::LoadOrder());
    QStringList names;
    for (const CSimpleIniA::Entry& key : keys)
        names << QString::fromUtf8(key.pItem);
    return names;
}

QString TIniFile::ReadString(const QString& aSection, const QString& aKey, const QString& aDefault) const {
    const char* value = FData->Ini.GetValue(aSection.toUtf8().constData(), aKey.toUtf8().constData());
    return value ? FromFileForm(value) : aDefault;
}

int TIniFile::ReadInteger(const QString& aSection, const QString& aKey, bool aAllowHex) const {
    return ParseIniInteger(ReadString(aSection, aKey), aAllowHex);
}

void TIniFile::WriteString(const QString& aSection, const QString& aKey, const QString& aValue) {
    // Names the reader would cut, skip or take for something else are refused
    // rather than written into a file that then reads back differently.
    const QByteArray section = aSection.toUtf8();
    if (section.isEmpty() || HasLineBreakOrNul(aSection) || section.contains(']') ||
        IsBlank(section.front()) || IsBlank(section.back()))
        throw Exception(
            QStringLiteral("Invalid section name \"%1\" for settings file \"%2\"").arg(aSection, FFileName));
    const QByteArray key = aKey.toUtf8();
    if (key.isEmpty() || HasLineBreakOrNul(aKey) || key.contains('=') || IsBlank(key.front()) ||
        IsBlank(key.back()) || key.front() == ';' || key.front() == '#' || key.front() == '[')
        throw Exception(
            QStringLiteral("Invalid key name \"%1\" for settings file \"%2\"").arg(aKey, FFileName));
    if (HasLineBreakOrNul(aValue))
        throw Exception(QStringLiteral("The value of \"%1\" in section [%2] cannot hold a line break")
                            .arg(aKey, aSection));
    if (FData->Ini.SetValue(section.constData(), key.constData(), ToFileForm(aValue).constData()) < 0)
        throw Exception(QStringLiteral("Cannot write settings file \"%1\": out of memory").arg(FFileName));
}

void TIniFile::WriteInteger(const QString& aSection, const QString& aKey, int aValue) {
    WriteString(aSection, aKey, QString::number(aValue));
}

void TIniFile::UpdateFile() {
    std::string text;
    if (FData->Ini.Save(text, /*a_bAddSignature*/ false) < 0)
        throw Exception(QStringLiteral("Cannot write settings file \"%1\": out of memory").arg(FFileName));
    // QSaveFile writes a temporary file beside the target, syncs it and renames
    // it over the target only when everything was written.
    QSaveFile file(FFileName);
    if (!file.open(QIODevice::WriteOnly))
        throw Exception(
            QStringLiteral("Cannot write settings file \"%1\": %2").arg(FFileName, file.errorString()));
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit())
        throw Exception(
            QStringLiteral("Cannot write settings file \"%1\": %2").arg(FFileName, file.errorString()));
}

} // namespace kolvane
