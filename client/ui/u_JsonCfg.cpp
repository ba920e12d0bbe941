/*
 * Locates json.cfg and reads or replaces a whole text file as UTF-8, turning file errors into
 * exceptions that carry the path and the reason.
 */
#include "client/ui/u_JsonCfg.h"

#include "common/core/Exception.h"
#include "common/core/u_AppPaths.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace kolvane::client {

QString JsonCfgPath() {
    // The name is appended without a separator, so ProgramDir() has to end in one.
    return TAppPaths::ProgramDir() + QStringLiteral("json.cfg");
}

QString ReadTextFile(const QString& aFileName) {
    QFile file(aFileName);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2")
                            .arg(QDir::toNativeSeparators(aFileName), file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll() can return partial data after an error, so error() has to be asked; an empty file
    // is no error.
    if (file.error() != QFileDevice::NoError)
        throw Exception(QStringLiteral("Cannot read file \"%1\". %2")
                            .arg(QDir::toNativeSeparators(aFileName), file.errorString()));
    return QString::fromUtf8(bytes);
}

void WriteTextFile(const QString& aFileName, const QString& aText) {
    QSaveFile file(aFileName);
    const QByteArray bytes = aText.toUtf8();
    // A short write counts as failure, and without commit() the target keeps its old content.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Exception(QStringLiteral("Cannot write file \"%1\". %2")
                            .arg(QDir::toNativeSeparators(aFileName), file.errorString()));
}

} // namespace kolvane::client
