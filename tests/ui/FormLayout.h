#pragma once
// Reading a form's widgets and layouts by name.
#include <QBoxLayout>
#include <QLayout>
#include <QStringList>
#include <QWidget>

namespace form_layout {

template <typename T>
T* child(QWidget* root, const char* name)
{
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Names of the widgets in a box layout, left to right ("<spacer>" for spacers).
inline QStringList box_items(const QLayout* box)
{
    QStringList names;
    for (int i = 0; i < box->count(); ++i) {
        QLayoutItem* item = box->itemAt(i);
        if (item->widget())
            names << item->widget()->objectName();
        else if (item->spacerItem())
            names << QStringLiteral("<spacer>");
        else if (item->layout())
            names << item->layout()->objectName();
    }
    return names;
}

} // namespace form_layout

using namespace form_layout;
