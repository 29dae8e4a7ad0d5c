#pragma once
// The page's secrets, an addition of this host: internal_secretStore {"name", "value"},
// internal_secretRead {"name"}, internal_secretDelete {"name"} and internal_secretStatus {},
// kept by the desktop's keyring under the application's identifier (SecretKeeper). Each answers
// once the keyring has, or with a failure once the keeper's bound has passed.

namespace TessavinBundle {

class DesktopServices;
class MethodTable;
class SecretKeeper;

void AddSecretMethods(MethodTable& table, SecretKeeper& keeper, const DesktopServices& desktop);

} // namespace TessavinBundle
