// The script that makes a page follow changes of the served files, and the
// tag that pulls it into every HTML answer.
#ifndef QV_RELOAD_SCRIPT_H
#define QV_RELOAD_SCRIPT_H

#include <stddef.h>

#include "qorvex_engine.h"

extern const char reload_script_text[];
extern const size_t reload_script_length;
extern const char reload_script_tag[];
extern const size_t reload_script_tag_length;

#endif
