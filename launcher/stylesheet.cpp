// Stylesheet responder (placeholder until written).
#include "stylesheet.h"
const char stylesheet_text[] = "body{}";
const size_t stylesheet_length = sizeof stylesheet_text - 1;
const char *stylesheet_responder(connection *, const char *, size_t *) { return nullptr; }
const char *find_user_agent(const request_record *) { return nullptr; }
