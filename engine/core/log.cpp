// Logger (first cut: interface only).
#include "engine/core/log.h"

bool log_preinit() { return true; }
bool log_startup() { return true; }
void log_shutdown() {}
void log_flush_for_exit() {}
void log_message(const char*, LogLevel, const char*) {}
void log_messagef(const char*, LogLevel, const char*, ...) {}
void log_messagev(const char*, LogLevel, const char*, va_list) {}
void log_spamf(const char*, const char*, ...) {}
void log_debugf(const char*, const char*, ...) {}
void log_infof(const char*, const char*, ...) {}
void log_warnf(const char*, const char*, ...) {}
void log_errorf(const char*, const char*, ...) {}
void log_unfilteredf(const char*, const char*, ...) {}
void log_limitedf(int*, const char*, LogLevel, const char*, ...) {}
void log_vfs_errorf(const char*, ...) {}
LogEntry* log_take_pending() { return nullptr; }
void log_write_entries(const LogEntry*) {}
void log_free_entries(LogEntry*) {}
void log_publish_job(void*) {}
void log_publish(LogEntryVisitor, void*) {}
char log_level_char(LogLevel) { return '?'; }
const char* log_level_name(LogLevel) { return nullptr; }
int log_level_color(LogLevel) { return 0; }
char* log_format_line(const LogEntry*) { return nullptr; }
void log_set_sink(LogSink, void*) {}
void log_set_console_stream(FILE*) {}
bool log_is_initialised() { return false; }
bool log_is_started() { return false; }
LogLevel log_threshold() { return LOG_DEBUG; }
