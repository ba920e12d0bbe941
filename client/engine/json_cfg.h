#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace kolvane {
class TJsonArray;
class TJsonObject;
} // namespace kolvane

namespace kolvane::client {

// The table selection file: json.cfg beside the settings file (TAppPaths::SettingsDir).
QString JsonCfgPath();

// The whole file as text (UTF-8, the system's code page). Raises kolvane::Exception naming the file
// and the reason when it cannot be read.
QString ReadTextFile(const QString& aFileName);

// Replaces the file with aText in UTF-8. The new text is written beside it and renamed over it, so
// a failed write leaves the old file whole. Raises kolvane::Exception on failure.
void WriteTextFile(const QString& aFileName, const QString& aText);

// The tables a run replicates, as json.cfg holds them: {"list_table": [names in run order],
// "import": [table descriptors {"teble_name", "pks", "fields"}]}. Member names are found without
// regard to case. Shared by the run, the main window and the table editor.
class TJsonCfg {
public:
    TJsonCfg();
    ~TJsonCfg();
    TJsonCfg(const TJsonCfg&) = delete;
    TJsonCfg& operator=(const TJsonCfg&) = delete;

    // Takes "list_table" and then "import" from aText, each when present. An empty text holds
    // neither. Raises at the first error (not JSON, a member of the wrong type); what was taken
    // before it stays.
    void Parse(const QString& aText);
    // Parse of the file's text; raises when the file cannot be read.
    void Read(const QString& aFileName = JsonCfgPath());

    bool HasListTable() const { return FHasListTable; }
    bool HasImport() const { return FHasImport; }
    // Both members present: there is something a run walks through (possibly no table).
    bool Runnable() const { return FHasListTable && FHasImport; }

    // The "list_table" entries as written in the file.
    const QStringList& ListTable() const { return FListTable; }
    void SetListTable(const QStringList& aTables);
    // The "import" descriptors.
    TJsonArray& Import() { return *FImport; }
    const TJsonArray& Import() const { return *FImport; }

    // The descriptors of "import" whose "teble_name" equals aEntry without regard to case, in array
    // order. Raises a value type error for an item that is not an object.
    std::vector<const TJsonObject*> ItemsFor(const QString& aEntry) const;

    // The file's text as the editor saves it: "list_table" with every entry in lower case when
    // there is one (and, empty, when there is none but some descriptor is held), then "import".
    // Descriptors naming no listed table, nor any table of aKeep (any case), are removed from
    // Import() itself first.
    QString Stringify(const QStringList& aKeep = {});
    // Stringify written to aFileName, replacing it.
    void Write(const QString& aFileName = JsonCfgPath());

private:
    bool FHasListTable = false;
    bool FHasImport = false;
    QStringList FListTable;
    std::unique_ptr<TJsonArray> FImport;
};

// Puts into aImport the descriptor {"teble_name", "pks", "fields"} of aTable, its names in the form
// json.cfg keeps them (plain names in lower case, quoted ones as written), in place of any
// descriptor of that table (any case). Returns the descriptor put.
const TJsonObject& PutDescriptor(TJsonArray& aImport, const QString& aTable, const QStringList& aKeys,
                                 const QStringList& aFields);

// The "teble_name" of a descriptor; empty when it has none.
QString DescriptorTable(const TJsonObject& aDescriptor);
// The texts of the array member aName of a descriptor ("pks", "fields"), in order; none when it is
// missing or no array.
QStringList DescriptorTexts(const TJsonObject& aDescriptor, const QString& aName);

} // namespace kolvane::client
