// The engine's notices on the console: held back until the start report
// has been printed, so that they never land in the middle of it.
#ifndef QV_NOTICES_H
#define QV_NOTICES_H

// The engine's notice hook; `settings` is the launcher_settings (quiet
// drops every notice).
void launcher_notice(const char *text, void *settings);
// Prints the notices held back so far; later ones are printed at once.
void release_launcher_notices(void);

#endif
