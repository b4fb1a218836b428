// Evaluates a snippet in the booted Ruby host's interpreter (rt_bridge) and
// returns its inspect, or "<raised>" when it raised (the exception is logged).
#pragma once
#include <string>

std::string host_eval(const char* code);
