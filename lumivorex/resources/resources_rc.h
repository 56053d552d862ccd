#pragma once
// The application's resource bundle: every image under ":/rc/img/".

// Registers the bundle with Qt's resource system. Loading the library registers
// it too; calling this makes sure the library is linked and loaded wherever the
// images are used. Safe to call more than once.
void lvx_init_resources();
