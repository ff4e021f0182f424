// The engine's notices and the request log on the console: held back
// until the start report has been printed, so that they never land in the
// middle of it.
#ifndef QV_NOTICES_H
#define QV_NOTICES_H

// The engine's notice hook; `settings` is the launcher_settings (quiet
// drops every notice).
void launcher_notice(const char *text, void *settings);
// A line for the console after the start report: printed at once once the
// report is out, held back (a few of them) before.
void print_after_report(const char *line);
// Prints the lines held back so far; later ones are printed at once.
void release_launcher_notices(void);

#endif
