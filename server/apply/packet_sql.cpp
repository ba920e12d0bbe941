#include "server/apply/packet_sql.h"

#include "common/database/sql_names.h"

namespace kolvane::server {

namespace {

// Builds one statement. Names reach the text quoted as the kind quotes.
class TSqlBuilder {
public:
    explicit TSqlBuilder(TTipoSgdb aKind) : FKind(aKind) {}
    TSqlBuilder& Sql(const QString& aText) {
        FResult.Positional += aText;
        return *this;
    }
    TSqlBuilder& Name(const QString& aName) { return Sql(SqlName(FKind, aName)); }
    // The parameter taking packet column aName (named for the reader of the code only).
    TSqlBuilder& Param(const QString&) {
        FResult.Positional += u'?';
        return *this;
    }
    // "<name> = :<name>" for each name, joined by aSeparator.
    TSqlBuilder& Assignments(const QStringList& aNames, const QString& aSeparator) {
        for (qsizetype i = 0; i < aNames.size(); ++i) {
            if (i > 0)
                Sql(aSeparator);
            Name(aNames[i]).Sql(QStringLiteral(" = ")).Param(aNames[i]);
        }
        return *this;
    }
    TPacketSQL Result() const { return FResult; }

private:
    TTipoSgdb FKind;
    TPacketSQL FResult;
};

} // namespace

bool IsValidIdentifier(const QString& aName) {
    return IsSqlName(aName, 1);
}

bool IsValidTableName(const QString& aName) {
    return IsSqlName(aName, 3);
}

TPacketSQL getLookupSQL(TTipoSgdb aKind, const TTableDescriptor& aTable) {
    TSqlBuilder b(aKind);
    b.Sql(QStringLiteral("SELECT * FROM ")).Name(aTable.TableName).Sql(QStringLiteral(" WHERE "));
    b.Assignments(aTable.Pks, QStringLiteral(" AND "));
    return b.Result();
}

TPacketSQL getExistsSQL(TTipoSgdb aKind, const TTableDescriptor& aTable) {
    TSqlBuilder b(aKind);
    b.Sql(QStringLiteral("SELECT 1 FROM ")).Name(aTable.TableName).Sql(QStringLiteral(" WHERE "));
    b.Assignments(aTable.Pks, QStringLiteral(" AND ")).Sql(QStringLiteral(" LIMIT 1"));
    return b.Result();
}

TPacketSQL getUpdateSQL(TTipoSgdb aKind, const TTableDescriptor& aTable) {
    TSqlBuilder b(aKind);
    b.Sql(QStringLiteral("UPDATE ")).Name(aTable.TableName).Sql(QStringLiteral(" SET "));
    b.Assignments(aTable.Fields, QStringLiteral(", "))
        .Sql(QStringLiteral(" WHERE "))
        .Assignments(aTable.Pks, QStringLiteral(" AND "));
    return b.Result();
}

TPacketSQL getInsertSQL(TTipoSgdb aKind, const TTableDescriptor& aTable) {
    return getInsertChunkSQL(aKind, aTable, 1);
}

TPacketSQL getLookupChunkSQL(TTipoSgdb aKind, const TTableDescriptor& aTable, int aRows) {
    const QString from =
        QStringLiteral(" FROM ") + SqlName(aKind, aTable.TableName) + QStringLiteral(" WHERE ");
    TSqlBuilder b(aKind);
    for (int r = 0; r < aRows; ++r) {
        b.Sql((r == 0 ? QStringLiteral("SELECT ") : QStringLiteral(" UNION ALL SELECT ")) +
              QString::number(r) + from)
            .Assignments(aTable.Pks, QStringLiteral(" AND "));
    }
    return b.Result();
}

TPacketSQL getInsertChunkSQL(TTipoSgdb aKind, const TTableDescriptor& aTable, int aRows) {
    const QStringList columns = aTable.Pks + aTable.Fields;
    TSqlBuilder b(aKind);
    b.Sql(QStringLiteral("INSERT INTO ")).Name(aTable.TableName).Sql(QStringLiteral(" ("));
    b.Sql(SqlNames(aKind, columns).join(QStringLiteral(", ")) + QStringLiteral(") VALUES "));
    for (int r = 0; r < aRows; ++r) {
        b.Sql(r == 0 ? QStringLiteral("(") : QStringLiteral(", ("));
        for (qsizetype i = 0; i < columns.size(); ++i) {
            if (i > 0)
                b.Sql(QStringLiteral(", "));
            b.Param(columns[i]);
        }
        b.Sql(QStringLiteral(")"));
    }
    return b.Result();
}

TPacketSQL getDeleteSQL(TTipoSgdb aKind, const TTableDescriptor& aTable) {
    TSqlBuilder b(aKind);
    b.Sql(QStringLiteral("DELETE FROM ")).Name(aTable.TableName).Sql(QStringLiteral(" WHERE "));
    b.Assignments(aTable.Pks, QStringLiteral(" AND "));
    return b.Result();
}

TPacketSQL getDeleteChunkSQL(TTipoSgdb aKind, const TTableDescriptor& aTable, int aRows) {
    const QStringList& keys = aTable.Pks;
    TSqlBuilder b(aKind);
    b.Sql(QStringLiteral("DELETE FROM ")).Name(aTable.TableName).Sql(QStringLiteral(" WHERE "));
    if (keys.size() == 1) {
        b.Name(keys[0]).Sql(QStringLiteral(" IN ("));
        for (int r = 0; r < aRows; ++r) {
            if (r > 0)
                b.Sql(QStringLiteral(", "));
            b.Param(keys[0]);
        }
        b.Sql(QStringLiteral(")"));
        return b.Result();
    }
    for (int r = 0; r < aRows; ++r) {
        b.Sql(r == 0 ? QStringLiteral("(") : QStringLiteral(" OR ("))
            .Assignments(keys, QStringLiteral(" AND "))
            .Sql(QStringLiteral(")"));
    }
    return b.Result();
}

} // namespace kolvane::server
