# Top-level names under which the engine's native code finds the framework's
# classes.
QBKRuntime = QBK::Runtime
QBKTopLevelOutputs = QBK::TopLevelOutputs
QBKCvar = QBK::Cvar
