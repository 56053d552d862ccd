// Compiles the core precompiled header.
