#pragma once

#include <QString>
#include <QStringList>
#include <memory>

namespace kolvane {

// Reads an integer setting: an optional sign and decimal digits; with aAllowHex
// also "0x"/"0X" followed by hexadecimal digits. Anything else (blanks, other
// text, the empty text, a number outside 32 bits) gives 0.
int ParseIniInteger(const QString& aText, bool aAllowHex = false);

// Full path of a program's settings file. When aIniFile is blank it first becomes
// the program file's name with its extension replaced by ".ini" (so it is worked
// out once per object); the path is the settings folder (TAppPaths::SettingsDir,
// the program's folder unless an installed client keeps its settings in the user's
// folder) followed by aIniFile, which is otherwise used unchanged.
QString SettingsFilePath(QString& aIniFile);

// A settings file in INI form, UTF-8 without byte-order mark, one "Key=value"
// line per key. Section and key names are matched without regard to ASCII case.
// Values read back exactly as written, including surrounding blanks and quotes.
// Writes change the copy in memory; UpdateFile replaces the file atomically, so
// a crash never leaves half a file, and keeps every other section and key.
// Every failure raises kolvane::Exception with the file name and the OS reason.
class TIniFile {
public:
    // Loads aFileName when it exists; a missing file is an empty one. aWhole: raise
    // kolvane::Exception, naming the file and the line, unless every line of the file is read as
    // written (valid UTF-8 without NUL bytes; each line blank, a comment, a [section] or a
    // key=value): a damaged file must not pass for one that sets nothing.
    explicit TIniFile(const QString& aFileName, bool aWhole = false);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const QString& FileName() const { return FFileName; }

    bool SectionExists(const QString& aSection) const;
    bool ValueExists(const QString& aSection, const QString& aKey) const;
    // The keys of aSection, as written, in file order.
    QStringList Keys(const QString& aSection) const;

    QString ReadString(const QString& aSection, const QString& aKey,
                       const QString& aDefault = QString()) const;
    // The key's value through ParseIniInteger: a missing key or one that is not a number reads as 0.
    int ReadInteger(const QString& aSection, const QString& aKey, bool aAllowHex = false) const;

    // New keys go after the existing keys of the section, new sections at the end.
    // A value cannot hold a line break or a NUL character (it would not read back).
    void WriteString(const QString& aSection, const QString& aKey, const QString& aValue);
    void WriteInteger(const QString& aSection, const QString& aKey, int aValue);

    // Writes the whole file: temporary file in the same folder, then rename.
    void UpdateFile();

private:
    struct TData;
    QString FFileName;
    std::unique_ptr<TData> FData;
};

} // namespace kolvane
