/*
 * Checks that settings survive a trip through TIniFile, that failed reads and saves raise an
 * error, and how a settings path is chosen and an integer parsed. The file tests put raw bytes on
 * disk, go through TIniFile and mostly compare raw bytes again, so a reading error cannot hide a
 * writing one. Changes stay in memory until UpdateFile, which several tests rely on. Permission
 * failures run through RunUnprivileged, whose exit code is the only result that comes back from
 * its child process.
 */
#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/ini_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kolvane;

namespace {

// Returns the bytes unconverted, so carriage returns and a byte-order mark stay visible. A file
// that cannot be opened gives a marker text instead of an empty string, so it is not mistaken for
// an empty file.
std::string ReadFile(const QString& aPath) {
    QFile f(aPath);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<unreadable>");
}

// The assertions leave only this helper, not the calling test, though the failure is still
// recorded. The file is closed on return, so a TIniFile made next sees all the data.
void WriteFile(const QString& aPath, const QByteArray& aData) {
    QFile f(aPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(aData), aData.size());
}

// Permission checks mean nothing to root, so as root the check runs in a child
// process that has given up root for an ordinary account.
int RunUnprivileged(const std::function<bool()>& aCheck) {
    // An ordinary user is already subject to permission checks, so the check runs in this process.
    if (::geteuid() != 0)
        return aCheck() ? 0 : 1;
    // The child works on a copy of the memory, so nothing it changes or records reaches the
    // parent. Its outcome travels as an exit code: 0 for passed, 1 for failed or thrown, 3 when
    // root could not be given up.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: after setuid the process would no longer have the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        bool ok = false;
        // An exception must not unwind into the child's copy of the test runner. Leaving through
        // _exit also skips destructors, so the child does not delete the temporary folder the
        // parent still uses.
        try {
            ok = aCheck();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as 4. Callers accept only 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

// Each test gets its own temporary folder, so files and permissions set by one cannot affect
// another.
class IniFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running without a folder.
        ASSERT_TRUE(FTemp.isValid());
        // Lets the unprivileged child of RunUnprivileged reach the files.
        ::chmod(QFile::encodeName(FTemp.path()).constData(), 0755);
    }
    // Only builds a path and creates nothing. A name may contain a slash, as the save failure test
    // uses.
    QString Path(const QString& aName = QStringLiteral("Kolvane_client.ini")) const {
        return FTemp.filePath(aName);
    }
    QTemporaryDir FTemp;
};

TEST_F(IniFile, ValuesReadBackExactlyAsWritten) {
    // Values that a simple key=value format could damage: blanks at the ends, unbalanced quotes,
    // separators, comment and section marks, and characters outside Latin-1. Their positions
    // become the keys K0 to K23.
    const QStringList values = {
        QString(),
        QStringLiteral("plain"),
        QStringLiteral(" leading"),
        QStringLiteral("trailing "),
        QStringLiteral("  both  "),
        QStringLiteral("\ttab"),
        QStringLiteral(" "),
        QStringLiteral("\"quoted\""),
        QStringLiteral("\""),
        QStringLiteral("\"\""),
        QStringLiteral("\"half"),
        QStringLiteral("half\""),
        QStringLiteral(" \"blank and quotes\" "),
        QStringLiteral("'single'"),
        QStringLiteral("a=b=c"),
        QStringLiteral("=starts"),
        QStringLiteral(";comment-like"),
        QStringLiteral("#hash-like"),
        QStringLiteral("mid;dle#x"),
        QStringLiteral("[section-like]"),
        QStringLiteral("<<<END_OF_TEXT"),
        QStringLiteral("back\\slash"),
        QStringLiteral("çãõé ñ 日本語 \U0001F511"),
        QStringLiteral("http://host:9095/"),
    };
    {
        // The block ends the writer's life, so the second half can only get its values from the
        // disk.
        TIniFile ini(Path());
        for (qsizetype i = 0; i < values.size(); ++i)
            ini.WriteString(QStringLiteral("Origem"), QStringLiteral("K%1").arg(i), values[i]);
        // The copy in memory already reads as written, before and after saving.
        for (qsizetype i = 0; i < values.size(); ++i)
            EXPECT_EQ(
                ini.ReadString(QStringLiteral("Origem"), QStringLiteral("K%1").arg(i), QStringLiteral("?")),
                values[i]);
        ini.UpdateFile();
    }
    TIniFile reread(Path());
    // The default "?" tells a lost key from the empty value stored under K0. An empty default
    // would hide the loss.
    for (qsizetype i = 0; i < values.size(); ++i) {
        EXPECT_EQ(
            reread.ReadString(QStringLiteral("Origem"), QStringLiteral("K%1").arg(i), QStringLiteral("?")),
            values[i])
            << "value " << i << " <" << values[i].toStdString() << ">";
    }
}

TEST_F(IniFile, WritesKeyEqualsValueLinesInFirstWrittenOrderWithoutByteOrderMark) {
    TIniFile ini(Path());
    ini.WriteString(QStringLiteral("Origem"), QStringLiteral("Sgdb"), QStringLiteral("2"));
    // Blanks at the ends would be trimmed on reading, so the writer has to put this value in
    // quotes.
    ini.WriteString(QStringLiteral("Origem"), QStringLiteral("Host"), QStringLiteral(" db "));
    ini.WriteInteger(QStringLiteral("Origem"), QStringLiteral("Port"), -5432);
    ini.WriteString(QStringLiteral("Destino"), QStringLiteral("User"), QStringLiteral("ção"));
    // Rewriting a key keeps its place.
    ini.WriteString(QStringLiteral("Origem"), QStringLiteral("Sgdb"), QStringLiteral("3"));
    ini.UpdateFile();
    // Line ends are bare line feeds, two blank lines separate the sections, and the bytes after
    // User= are the UTF-8 form of "ção".
    EXPECT_EQ(
        ReadFile(Path()),
        std::string("[Origem]\nSgdb=3\nHost=\" db \"\nPort=-5432\n\n\n[Destino]\nUser=\xc3\xa7\xc3\xa3o\n"));
    // Nothing may remain beside the file after saving. Hidden entries are listed too, so a
    // leftover temporary file with a leading dot would show.
    EXPECT_EQ(QDir(FTemp.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Kolvane_client.ini")});
}

TEST_F(IniFile, OtherSectionsKeysAndCommentsSurviveAnUpdate) {
    // All three sections have a Host key, so a change that looked up the key without its section
    // would show in the result.
    WriteFile(Path(), "; written by hand\n"
                      "\n"
                      "[srv]\n"
                      "Host=http://10.0.0.1:9095/\n"
                      "Pass=abc\n"
                      "\n"
                      "[Origem]\n"
                      "Host=old\n"
                      "; keep this note\n"
                      "Extra=stays\n"
                      "\n"
                      "[Destino]\n"
                      "Host=dest\n");
    TIniFile ini(Path());
    // An existing key is replaced where it stands, above the note. The new key Lib goes to the end
    // of its section, after Extra and before [Destino].
    ini.WriteString(QStringLiteral("Origem"), QStringLiteral("Host"), QStringLiteral("new"));
    ini.WriteString(QStringLiteral("Origem"), QStringLiteral("Lib"), QStringLiteral("/usr/lib/x.so"));
    ini.UpdateFile();
    // Blank lines between sections are the writer's layout; the content is what counts.
    EXPECT_EQ(ReadFile(Path()), std::string("; written by hand\n"
                                            "\n"
                                            "\n"
                                            "[srv]\n"
                                            "Host=http://10.0.0.1:9095/\n"
                                            "Pass=abc\n"
                                            "\n"
                                            "\n"
                                            "[Origem]\n"
                                            "Host=new\n"
                                            "\n"
                                            "; keep this note\n"
                                            "Extra=stays\n"
                                            "Lib=/usr/lib/x.so\n"
                                            "\n"
                                            "\n"
                                            "[Destino]\n"
                                            "Host=dest\n"));
}

TEST_F(IniFile, ReplacingTheFileKeepsItsPermissions) {
    WriteFile(Path(), "[srv]\nPass=x\n");
    // Stricter than the mode new files usually get, so a replacement made with default permissions
    // would be noticed. This matters for a file that holds a password.
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0600), 0);
    TIniFile ini(Path());
    ini.WriteString(QStringLiteral("srv"), QStringLiteral("Pass"), QStringLiteral("y"));
    ini.UpdateFile();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Path()).constData(), &st), 0);
    // The mask removes the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(Path()), std::string("[srv]\nPass=y\n"));
}

TEST_F(IniFile, ReadsHandWrittenFiles) {
    // BOM, CRLF, blanks around "=", quotes, names in another letter case.
    WriteFile(Path(), "\xef\xbb\xbf[Origem]\r\n"
                      "  Host  =  db.local  \r\n"
                      "User=\"  spaced  \"\r\n"
                      "Port=\"3050\"\r\n"
                      "Catalog=x ; not a comment\r\n"
                      "NoEquals\r\n"
                      "[srv]\r\n"
                      "QtdRec=0x10\r\n");
    TIniFile ini(Path());
    // Section and key names match in any letter case, here and in the lookups below.
    EXPECT_TRUE(ini.SectionExists(QStringLiteral("origem")));
    EXPECT_FALSE(ini.SectionExists(QStringLiteral("Destino")));
    EXPECT_TRUE(ini.ValueExists(QStringLiteral("Origem"), QStringLiteral("HOST")));
    // A line without an equals sign does not count as a key.
    EXPECT_FALSE(ini.ValueExists(QStringLiteral("Origem"), QStringLiteral("NoEquals")));
    EXPECT_EQ(ini.ReadString(QStringLiteral("ORIGEM"), QStringLiteral("host")), QStringLiteral("db.local"));
    // Quotes protect the inner blanks, while the unquoted Host above loses the ones around it.
    EXPECT_EQ(ini.ReadString(QStringLiteral("Origem"), QStringLiteral("User")), QStringLiteral("  spaced  "));
    // The quotes are removed before the number is parsed.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Origem"), QStringLiteral("Port")), 3050);
    // A semicolon starts a comment only at the beginning of a line; within a value it is ordinary
    // text.
    EXPECT_EQ(ini.ReadString(QStringLiteral("Origem"), QStringLiteral("Catalog")),
              QStringLiteral("x ; not a comment"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Origem"), QStringLiteral("Missing"), QStringLiteral("dflt")),
              QStringLiteral("dflt"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Nowhere"), QStringLiteral("Host")), QString());
    // Hexadecimal needs the extra argument: 0x10 gives 0 without it and 16 with it.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("srv"), QStringLiteral("QtdRec")), 0);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("srv"), QStringLiteral("QtdRec"), true), 16);
    // Text that is not a number and a missing key both read as 0, so a caller cannot tell them
    // apart by the result.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Origem"), QStringLiteral("Host")), 0);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Origem"), QStringLiteral("Missing")), 0);

    // Saving drops the byte-order mark and the carriage returns.
    ini.WriteString(QStringLiteral("srv"), QStringLiteral("Ctrl"), QStringLiteral("enviado"));
    ini.UpdateFile();
    const std::string saved = ReadFile(Path());
    // Searching backwards from position 0 can match only at the very start, so a byte-order mark
    // before the section would fail this.
    EXPECT_EQ(saved.rfind("[Origem]\n", 0), 0u) << saved;
    EXPECT_EQ(saved.find('\r'), std::string::npos);
    // The blanks survive a second reading, so saving kept or restored the quotes.
    EXPECT_EQ(TIniFile(Path()).ReadString(QStringLiteral("Origem"), QStringLiteral("User")),
              QStringLiteral("  spaced  "));
}

TEST_F(IniFile, MissingFileReadsEmptyAndIsCreatedOnlyBySaving) {
    // A file that does not exist is no error, unlike one that exists but cannot be read.
    TIniFile ini(Path());
    EXPECT_FALSE(ini.SectionExists(QStringLiteral("Origem")));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Origem"), QStringLiteral("Host"), QStringLiteral("d")),
              QStringLiteral("d"));
    ini.WriteString(QStringLiteral("Origem"), QStringLiteral("Host"), QString());
    // WriteString changes only the copy in memory, so there is still no file.
    EXPECT_FALSE(QFile::exists(Path()));
    ini.UpdateFile();
    // A null string is saved as a key with nothing after the equals sign, and such a key still
    // exists when read back.
    EXPECT_EQ(ReadFile(Path()), std::string("[Origem]\nHost=\n"));
    EXPECT_TRUE(TIniFile(Path()).ValueExists(QStringLiteral("Origem"), QStringLiteral("Host")));
}

TEST_F(IniFile, NamesAndValuesThatCannotReadBackAreRefusedAndTheFileIsLeftAlone) {
    WriteFile(Path(), "[srv]\nHost=h\n");
    struct Case {
        QString section, key, value, message;
    };
    const QString file = Path();
    // Each entry would change meaning when read back. With key "a=b" and value "v" the line would
    // be a=b=v, which splits at the first equals sign into key a and value "b=v". A leading
    // semicolon or bracket would turn the key into a comment or a section header. A null character
    // is refused with the line break message.
    const std::vector<Case> cases = {
        {"srv", "Host", "line\nbreak", "The value of \"Host\" in section [srv] cannot hold a line break"},
        {"srv", "Host", "cr\rhere", "The value of \"Host\" in section [srv] cannot hold a line break"},
        {"srv", "Host", QStringLiteral("nul") + QChar(0) + QStringLiteral("x"),
         "The value of \"Host\" in section [srv] cannot hold a line break"},
        {"srv", "", "v", QStringLiteral("Invalid key name \"\" for settings file \"%1\"").arg(file)},
        {"srv", "a=b", "v", QStringLiteral("Invalid key name \"a=b\" for settings file \"%1\"").arg(file)},
        {"srv", " Host", "v",
         QStringLiteral("Invalid key name \" Host\" for settings file \"%1\"").arg(file)},
        {"srv", ";x", "v", QStringLiteral("Invalid key name \";x\" for settings file \"%1\"").arg(file)},
        {"srv", "[x", "v", QStringLiteral("Invalid key name \"[x\" for settings file \"%1\"").arg(file)},
        {"srv", "a\nb", "v", QStringLiteral("Invalid key name \"a\nb\" for settings file \"%1\"").arg(file)},
        {"", "Host", "v", QStringLiteral("Invalid section name \"\" for settings file \"%1\"").arg(file)},
        {"a]b", "Host", "v",
         QStringLiteral("Invalid section name \"a]b\" for settings file \"%1\"").arg(file)},
        {"srv ", "Host", "v",
         QStringLiteral("Invalid section name \"srv \" for settings file \"%1\"").arg(file)},
    };
    TIniFile ini(Path());
    for (const Case& c : cases) {
        try {
            ini.WriteString(c.section, c.key, c.value);
            // Reached only when WriteString did not raise.
            ADD_FAILURE() << "accepted " << c.section.toStdString() << "/" << c.key.toStdString();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
    // Saving after the refusals shows that none of them left a section, key or value behind in
    // memory.
    ini.UpdateFile();
    EXPECT_EQ(ReadFile(Path()), std::string("[srv]\nHost=h\n"));
}

TEST_F(IniFile, SaveFailuresRaiseWithTheFileAndTheSystemReason) {
    // A folder path that runs through a file.
    WriteFile(Path(QStringLiteral("plain")), "x");
    // The parent "plain" is a regular file, so no folder can be made there. This fails even for
    // root and needs no child process.
    const QString underFile = Path(QStringLiteral("plain/Kolvane_client.ini"));
    TIniFile ini(underFile);
    ini.WriteString(QStringLiteral("srv"), QStringLiteral("Host"), QStringLiteral("h"));
    try {
        ini.UpdateFile();
        ADD_FAILURE() << "saved under a file";
    } catch (const Exception& e) {
        // Only the start is compared, because the system's reason follows it. The size check after
        // it makes sure that some reason is there.
        EXPECT_TRUE(
            e.Message().startsWith(QStringLiteral("Cannot write settings file \"%1\": ").arg(underFile)))
            << e.Message().toStdString();
        EXPECT_GT(e.Message().size(),
                  QStringLiteral("Cannot write settings file \"%1\": ").arg(underFile).size());
    }

    // A folder without write permission: the file cannot be created there, and an
    // existing one (even if writable itself) is left exactly as it was, since
    // replacing it atomically needs a temporary file beside it.
    const QString lockedDir = Path(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(lockedDir));
    const QString newFile = lockedDir + QStringLiteral("/Kolvane_client.ini");
    const QString oldFile = lockedDir + QStringLiteral("/Kolvane_srv.ini");
    WriteFile(oldFile, "[srv]\nHost=before\n");
    // The file itself is writable by everyone, so a refusal can come only from its folder.
    ASSERT_EQ(::chmod(QFile::encodeName(oldFile).constData(), 0666), 0);
    // Set only after the old file is in place, since an ordinary user could not create it
    // afterwards. The mode is put back below so that the temporary folder can be cleaned up.
    ASSERT_EQ(::chmod(QFile::encodeName(lockedDir).constData(), 0555), 0);
    for (const QString& file : {newFile, oldFile}) {
        SCOPED_TRACE(file.toStdString());
        // True only when saving raises the expected message; a save that succeeds gives false. The
        // object is made inside the check, so its reading is also done with the reduced rights.
        const int rc = RunUnprivileged([&] {
            TIniFile locked(file);
            locked.WriteString(QStringLiteral("srv"), QStringLiteral("Host"), QStringLiteral("after"));
            try {
                locked.UpdateFile();
            } catch (const Exception& e) {
                // The first letter is left out so that either case of "Permission" matches.
                return e.Message().startsWith(
                           QStringLiteral("Cannot write settings file \"%1\": ").arg(file)) &&
                       e.Message().contains(QStringLiteral("ermission denied"));
            }
            return false;
        });
        EXPECT_EQ(rc, 0);
    }
    ::chmod(QFile::encodeName(lockedDir).constData(), 0755);
    EXPECT_EQ(ReadFile(oldFile), std::string("[srv]\nHost=before\n"));
    // The new file was not created and no temporary file was left beside the old one.
    EXPECT_EQ(QDir(lockedDir).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Kolvane_srv.ini")});
}

TEST_F(IniFile, UnreadableFileRaisesInsteadOfReadingAsEmpty) {
    // Reading it as empty and saving later would wipe the user's settings.
    WriteFile(Path(), "[srv]\nHost=h\n");
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0000), 0);
    const QString file = Path();
    const int rc = RunUnprivileged([&] {
        try {
            // The constructor itself reads the file, so it is the call that must raise. Getting
            // past it makes the check return false.
            TIniFile ini(file);
        } catch (const Exception& e) {
            return e.Message().startsWith(QStringLiteral("Cannot read settings file \"%1\": ").arg(file)) &&
                   e.Message().contains(QStringLiteral("ermission denied"));
        }
        return false;
    });
    EXPECT_EQ(rc, 0);
}

TEST(SettingsFilePath, NamedAfterTheProgramInItsFolderUnlessAFileNameWasGiven) {
    struct Case {
        QString program, iniFile, path, iniFileAfter;
    };
    // The text after the last dot is replaced, so a.b.c gives a.b.ini. A name of blanks alone
    // counts as not given, but a given name is used unchanged, leading blank included.
    const std::vector<Case> cases = {
        {"/opt/k/Kolvane_client", "", "/opt/k/Kolvane_client.ini", "Kolvane_client.ini"},
        {"/opt/k/Kolvane_srv.exe", "   ", "/opt/k/Kolvane_srv.ini", "Kolvane_srv.ini"},
        {"/opt/k/a.b.c", "", "/opt/k/a.b.ini", "a.b.ini"},
        {"/opt/k/Kolvane_client", "other.ini", "/opt/k/other.ini", "other.ini"},
        {"/opt/k/Kolvane_client", " spaced.ini", "/opt/k/ spaced.ini", " spaced.ini"},
    };
    for (const Case& c : cases) {
        TAppPaths::SetProgramFile(c.program);
        // A copy is needed because SettingsFilePath writes the name it chose back into its
        // argument.
        QString iniFile = c.iniFile;
        EXPECT_EQ(SettingsFilePath(iniFile), c.path);
        EXPECT_EQ(iniFile, c.iniFileAfter);
    }
    // The program path is shared by the whole process, so it is reset for the tests that follow.
    TAppPaths::SetProgramFile(QString());
}

TEST(ParseIniInteger, DecimalAndOptionalHexadecimalElseZero) {
    struct Case {
        const char* text;
        int decimal;
        int withHex;
    };
    // Anything but a complete number gives 0: blanks are not trimmed and values beyond the int
    // range do not wrap, so 2147483648 and 0x80000000 are both 0. A leading zero does not mean
    // octal, as 007 is 7. The lowest value is written as a subtraction because 2147483648 alone
    // does not fit an int.
    const Case cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"-5", -5, -5},
        {"+7", 7, 7},
        {"007", 7, 7},
        {"", 0, 0},
        {"abc", 0, 0},
        {" 5", 0, 0},
        {"5 ", 0, 0},
        {"1.5", 0, 0},
        {"1e3", 0, 0},
        {"-", 0, 0},
        {"0x10", 0, 16},
        {"0X1f", 0, 31},
        {"-0x10", 0, -16},
        {"0x", 0, 0},
        {"0xg", 0, 0},
        {"$10", 0, 0},
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", -2147483647 - 1, -2147483647 - 1},
        {"2147483648", 0, 0},
        {"99999999999999999999999", 0, 0},
        {"0x7fffffff", 0, 2147483647},
        {"0x80000000", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseIniInteger(QString::fromLatin1(c.text)), c.decimal) << c.text;
        EXPECT_EQ(ParseIniInteger(QString::fromLatin1(c.text), true), c.withHex)
            << c.text << " (hex allowed)";
    }
    EXPECT_EQ(ParseIniInteger(QStringLiteral("１２")), 0); // full-width digits are not decimal digits here
}

} // namespace
