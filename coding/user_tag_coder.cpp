#include "coding/user_tag_coder.h"

void ResetUserTagCoder(UserTagCoderState&) {}
