// The process's console: attaches standard output and error to the parent's
// console, or to a new one, where the platform needs that. On Linux they
// exist already, so there is nothing to do.
#pragma once

// True when standard output and standard error reach a console.
bool console_attach_or_allocate();
