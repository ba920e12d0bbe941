#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

namespace kolvane {
class iParamsDB;
class TIniFile;
} // namespace kolvane

namespace kolvane::server {

// The destinations the server lets requests reach, from section "allow" of Kolvane_srv.ini:
//   Kinds=PG,FB                      driver ids (FB, IB, PG, MySQL, MSSQL, SQLite); empty: any kind
//   Hosts=10.0.0.5:5432, db1, [::1]:3050
//                                    database servers; an entry without port allows every port
//   SQLite=/srv/kolvane;/var/lib/x   folders (and their subfolders) whose SQLite files may be used
// With none of the keys set, every destination is allowed, as before. With any of them set, a
// destination must match: its kind among Kinds (when given), and its host and port in Hosts, or
// its SQLite file inside one of the folders. Anything else is refused with kNotAllowed, which says
// nothing about the host's files.
class TDestinationPolicy {
public:
    struct THostEntry {
        QString Host; // lower case, as ServerHost gives it
        int Port = 0; // 0: any port
    };

    // Raises kolvane::Exception naming the key and the entry that cannot be read.
    static TDestinationPolicy Read(const TIniFile& aIni);

    bool IsSet() const { return !FKinds.isEmpty() || !FHosts.isEmpty() || !FFolders.isEmpty(); }

    // Raises kolvane::Exception when aParams names a destination outside the list. For an allowed
    // SQLite file it replaces the database with the file's resolved path, so the file opened is the
    // one that was checked.
    void Check(iParamsDB& aParams) const;

    static const QString kNotAllowed;

private:
    QStringList FKinds; // lower case
    QVector<THostEntry> FHosts;
    QStringList FFolders;     // absolute, resolved, ending in "/"
    QStringList FFolderNames; // the same as written (cleaned), ending in "/"
};

} // namespace kolvane::server
