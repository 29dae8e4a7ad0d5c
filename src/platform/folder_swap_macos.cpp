/*
 * Swaps two paths on macOS with one renamex_np call using RENAME_SWAP.
 */
#include "platform/folder_swap.h"

#include <QFile>

#include <stdio.h>

namespace TessavinBundle::Platform {

bool ExchangePaths(const QString& first, const QString& second) {
    // Relative paths resolve against the working directory; on failure errno is left as renamex_np
    // set it.
    return ::renamex_np(QFile::encodeName(first).constData(), QFile::encodeName(second).constData(),
                        RENAME_SWAP) == 0;
}

} // namespace TessavinBundle::Platform
