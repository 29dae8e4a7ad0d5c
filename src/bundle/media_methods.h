#pragma once
// The page's rows about its camera, microphone and screen (an addition of this host):
// internal_mediaPermissionReset {} forgets the user's answers, so that the next request of each
// device asks again; answered {"result": true}.

namespace TessavinBundle {

class MediaAnswers;
class MethodTable;

void AddMediaMethods(MethodTable& table, MediaAnswers& answers);

} // namespace TessavinBundle
