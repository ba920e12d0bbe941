/*
 * Loads, edits and saves the selection of tables to replicate, held as a list of table names and
 * an array of descriptors. Parse fills both from the text and notes which members were present;
 * Stringify turns them back into text and on the way prunes the descriptors it does not keep. The
 * free functions read single descriptors and put new ones into the array, and they work on any
 * descriptor, not only those held by TJsonCfg.
 */
#include "client/engine/json_cfg.h"

#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/ascii.h"
#include "common/core/excerpt.h"
#include "common/database/sql_names.h"
#include "common/json/json.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace kolvane::client {

QString JsonCfgPath() {
    return TAppPaths::SettingsDir() + QStringLiteral("json.cfg");
}

QString ReadTextFile(const QString& aFileName) {
    QFile file(aFileName);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2")
                            .arg(QDir::toNativeSeparators(aFileName), file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll returns what it got and no failure code, so a read that broke off shows only here.
    // Without the check a truncated text would go to the parser.
    if (file.error() != QFileDevice::NoError)
        throw Exception(QStringLiteral("Cannot read file \"%1\". %2")
                            .arg(QDir::toNativeSeparators(aFileName), file.errorString()));
    return QString::fromUtf8(bytes);
}

void WriteTextFile(const QString& aFileName, const QString& aText) {
    QSaveFile file(aFileName);
    const QByteArray bytes = aText.toUtf8();
    // The steps stop at the first failure. Until commit succeeds the target is untouched, and a
    // QSaveFile destroyed without commit discards what it wrote.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Exception(QStringLiteral("Cannot write file \"%1\". %2")
                            .arg(QDir::toNativeSeparators(aFileName), file.errorString()));
}

// ---- the model ---------------------------------------------------------------------------------

QString DescriptorTable(const TJsonObject& aDescriptor) {
    const TJsonValue* name = aDescriptor.Member(QStringLiteral("teble_name"));
    return name ? name->AsString() : QString();
}

QStringList DescriptorTexts(const TJsonObject& aDescriptor, const QString& aName) {
    QStringList texts;
    const TJsonValue* value = aDescriptor.Member(aName);
    if (!value || value->ValueType() != jvArray)
        return texts;
    const TJsonArray* items = value->AsArray();
    for (int i = 0; i < items->Count(); ++i)
        texts << items->Items(i)->AsString();
    return texts;
}

// Lets aImport hold one descriptor per table: putting "Orders" removes an "ORDERS" or "orders"
// already there and appends "orders" at the end. The returned reference points into aImport, so it
// must not be used after that item is deleted, as by the next call for the same table.
const TJsonObject& PutDescriptor(TJsonArray& aImport, const QString& aTable, const QStringList& aKeys,
                                 const QStringList& aFields) {
    const QString table = LoweredName(aTable);
    // Walked from the end, so a deletion shifts only items already visited.
    for (int i = aImport.Count() - 1; i >= 0; --i) {
        const TJsonValue* item = aImport.Items(i);
        if (item->ValueType() == jvObject && AsciiEqualNoCase(DescriptorTable(*item->AsObject()), table))
            aImport.Delete(i);
    }
    TJsonObject descriptor;
    descriptor.Put(QStringLiteral("teble_name"), table);
    for (const auto& [member, names] :
         {std::pair{QStringLiteral("pks"), &aKeys}, {QStringLiteral("fields"), &aFields}}) {
        // The names are added through the pointer Put returns, to the array inside the descriptor.
        TJsonArray* array = descriptor.Put(member, TJsonArray())->AsArray();
        for (const QString& name : *names)
            array->Put(LoweredName(name));
    }
    return *aImport.Put(descriptor)->AsObject();
}

TJsonCfg::TJsonCfg() : FImport(std::make_unique<TJsonArray>()) {}

TJsonCfg::~TJsonCfg() = default;

// Old contents go first, so a text that fails to parse leaves the object empty, not with the
// previous selection. When "list_table" is good but "import" is no array, HasListTable is true and
// HasImport false, so Runnable is false.
void TJsonCfg::Parse(const QString& aText) {
    FHasListTable = false;
    FHasImport = false;
    FListTable.clear();
    FImport->Clear();
    if (aText.isEmpty())
        return;
    TJsonObject json;
    json.Parse(aText);
    if (const TJsonValue* member = json.Member(QStringLiteral("list_table"))) {
        const TJsonArray* listTable = member->AsArray();
        // Gathered aside, so an entry that raises leaves FListTable empty and its flag unset.
        QStringList tables;
        for (int i = 0; i < listTable->Count(); ++i)
            tables << listTable->Items(i)->AsString();
        FListTable = tables;
        FHasListTable = true;
    }
    if (const TJsonValue* member = json.Member(QStringLiteral("import"))) {
        FImport->Assign(member->AsArray());
        FHasImport = true;
    }
}

void TJsonCfg::Read(const QString& aFileName) {
    // Outside the try, so the message that names the file is not shortened.
    const QString text = ReadTextFile(aFileName);
    try {
        Parse(text);
    } catch (const Exception& e) {
        // The parser quotes the text it failed on: a line, not a damaged file's junk.
        throw Exception(Excerpt(e.Message(), 200));
    }
}

void TJsonCfg::SetListTable(const QStringList& aTables) {
    FListTable = aTables;
    FHasListTable = true;
}

// The pointers lead into FImport and hold only until it changes, through Parse, Stringify or an
// edit by way of Import(). When several descriptors name the table, all are returned.
std::vector<const TJsonObject*> TJsonCfg::ItemsFor(const QString& aEntry) const {
    std::vector<const TJsonObject*> items;
    const QString entry = aEntry.toLower();
    const TJsonArray& import = *FImport;
    for (int i = 0; i < import.Count(); ++i) {
        // AsObject raises for an item of another type, as a walk over the file must.
        const TJsonObject* item = import.Items(i)->AsObject();
        if (DescriptorTable(*item).toLower() == entry)
            items.push_back(item);
    }
    return items;
}

// Changes the object as well as producing text. With tables A and B listed, descriptors of a and c
// held and aKeep empty, c is deleted from FImport and a stays. With no table listed and no
// descriptor held the loop never runs, so the text has "import" but no "list_table", and Parse
// reads it back as not Runnable.
QString TJsonCfg::Stringify(const QStringList& aKeep) {
    TJsonObject json;
    if (!FListTable.isEmpty()) {
        TJsonArray tables;
        for (const QString& table : FListTable)
            tables.Put(LoweredName(table));
        json.Put(QStringLiteral("list_table"), tables);
    }
    // Backwards, because Delete moves the later items down.
    for (int i = FImport->Count() - 1; i >= 0; --i) {
        // Looking "list_table" up adds it, empty, when no table is chosen: every descriptor goes.
        const TJsonArray* listTable = json.Values(QStringLiteral("list_table"))->AsArray();
        const TJsonValue* item = FImport->Items(i);
        // An item that is no object names no table.
        const QString name =
            item->ValueType() == jvObject ? DescriptorTable(*item->AsObject()).toLower() : QString();
        bool listed = aKeep.contains(name, Qt::CaseInsensitive);
        for (int j = 0; j < listTable->Count() && !listed; ++j)
            listed = listTable->Items(j)->AsString().toLower() == name;
        if (!listed)
            FImport->Delete(i);
    }
    json.Put(QStringLiteral("import"), *FImport);
    FHasImport = true;
    return json.Stringify();
}

void TJsonCfg::Write(const QString& aFileName) {
    // No aKeep is passed, so descriptors of unlisted tables leave Import() too, even if writing
    // the file then fails.
    WriteTextFile(aFileName, Stringify());
}

} // namespace kolvane::client
