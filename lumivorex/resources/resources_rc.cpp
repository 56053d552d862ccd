#include "lumivorex/resources/resources_rc.h"

#include <QtCore/QtGlobal>

void lvx_init_resources()
{
    // Registering the same data twice is a no-op in Qt's resource system.
    Q_INIT_RESOURCE(resources_rc);
}
