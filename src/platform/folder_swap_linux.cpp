/*
 * Swaps two paths on Linux with one renameat2 call using RENAME_EXCHANGE.
 */
#include "platform/folder_swap.h"

#include <QFile>

#include <fcntl.h>
#include <stdio.h>

namespace TessavinBundle::Platform {

bool ExchangePaths(const QString& first, const QString& second) {
    // AT_FDCWD resolves relative paths against the working directory; on failure errno is left as
    // renameat2 set it.
    return ::renameat2(AT_FDCWD, QFile::encodeName(first).constData(), AT_FDCWD,
                       QFile::encodeName(second).constData(), RENAME_EXCHANGE) == 0;
}

} // namespace TessavinBundle::Platform
