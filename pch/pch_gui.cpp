// Compiles the gui precompiled header.
