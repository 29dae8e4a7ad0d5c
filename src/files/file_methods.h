#pragma once
// The page's file rows: internal_fileSelect, internal_fileSaveDialog, internal_fileSave,
// internal_folderSelect, internal_directoryListing and internal_fileRead, and this host's own
// internal_makeFolder and internal_pathInfo. Each reads its declared parameters and answers under
// its own name (a dialog once it has closed: it turns its own event loop meanwhile); an empty
// path to read and a listing that cannot be made get no answer.

namespace TessavinBundle {

class FileServices;
class MethodTable;

void AddFileMethods(MethodTable& table, const FileServices& files);

} // namespace TessavinBundle
