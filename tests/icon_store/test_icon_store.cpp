// The icon provider and the resource bundle behind it.
#include <QtTest/QtTest>

#include <QtCore/QDataStream>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <stdexcept>

#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/resources/resources_rc.h"

namespace {

using IconRead = QIcon (IconManager::*)() const;

// One row of the expectation table that the data-driven tests share: an accessor, the image path
// it must yield under each theme, and whether it is built by the reset or at its first read.
struct IconCase {
    // Spelled exactly like the accessor, because it serves as test row label, as lookup key in
    // icon_case and as the name expected in error messages.
    const char* name;
    IconRead read;
    // Also the expected path in dark mode when the entry has no dark image.
    const char* light;
    const char* dark; // null when one image serves both themes
    // True for icons that reset_icons() builds at once; false for those built when first read. It
    // decides which name a failed read must report.
    bool eager;
};

// The single token n gives both the text name and the member pointer, so label and accessor cannot
// drift apart. EAGER and LAZY differ only in the final flag.
#define EAGER(n, light, dark) IconCase{#n, &IconManager::n, light, dark, true}
#define LAZY(n, light, dark) IconCase{#n, &IconManager::n, light, dark, false}

// Built once on the first call and constant afterwards, so references to its entries stay valid
// for the whole run. The order of entries also fixes their cells on the contact sheets.
const QVector<IconCase>& all_icons()
{
    static const QVector<IconCase> icons = {
        EAGER(lumivorex_icon, ":/rc/img/lumivorex.png", nullptr),
        EAGER(open_icon, ":/rc/img/toolbar/open.png", nullptr),
        EAGER(save_icon, ":/rc/img/toolbar/save.png", nullptr),
        EAGER(export_data_icon, ":/rc/img/toolbar/export.png", nullptr),
        EAGER(close_icon, ":/rc/img/toolbar/close.png", nullptr),
        EAGER(cloud_icon, ":/rc/img/toolbar/cloud.png", nullptr),
        EAGER(explore_icon, ":/rc/img/toolbar/data_lake.png", nullptr),
        EAGER(settings_icon, ":/rc/img/toolbar/settings.png", nullptr),
        EAGER(help_icon, ":/rc/img/toolbar/help.png", nullptr),
        EAGER(txt_icon, ":/rc/img/mini/abc.png", ":/rc/img/mini/abc_dark.png"),
        EAGER(int_icon, ":/rc/img/mini/hashtag.png", ":/rc/img/mini/hashtag_dark.png"),
        EAGER(float_icon, ":/rc/img/mini/hashtag2.png", ":/rc/img/mini/hashtag2_dark.png"),
        EAGER(date_icon, ":/rc/img/mini/clock.png", ":/rc/img/mini/clock_dark.png"),
        EAGER(bool_icon, ":/rc/img/mini/check.png", ":/rc/img/mini/check_dark.png"),
        EAGER(sampling_all_icon, ":/rc/img/mini/sampling-all.png",
              ":/rc/img/mini/sampling-all_dark.png"),
        EAGER(sampling_top_icon, ":/rc/img/mini/sampling-top.png",
              ":/rc/img/mini/sampling-top_dark.png"),
        EAGER(sampling_bottom_icon, ":/rc/img/mini/sampling-bottom.png",
              ":/rc/img/mini/sampling-bottom_dark.png"),
        EAGER(sampling_random_icon, ":/rc/img/mini/sampling-random.png",
              ":/rc/img/mini/sampling-random_dark.png"),

        LAZY(err_icon, ":/rc/img/error.png", nullptr),
        LAZY(analyze_icon, ":/rc/img/toolbar/bar-chart.png", nullptr),
        LAZY(graph_icon, ":/rc/img/toolbar/line-chart.png", nullptr),
        LAZY(data_prep_icon, ":/rc/img/toolbar/dataprep.png", nullptr),
        LAZY(back_icon, ":/rc/img/toolbar/back.png", nullptr),
        LAZY(steps_icon, ":/rc/img/toolbar/steps.png", nullptr),
        LAZY(delete_columns_icon, ":/rc/img/toolbar/delete_column.png", nullptr),
        LAZY(rename_columns_icon, ":/rc/img/toolbar/rename_column.png", nullptr),
        LAZY(join_icon, ":/rc/img/toolbar/join.png", nullptr),
        LAZY(activity_log_icon, ":/rc/img/toolbar/activity_log.png", nullptr),
        LAZY(formula_icon, ":/rc/img/toolbar/function.png", nullptr),
        LAZY(groupby_columns_icon, ":/rc/img/toolbar/tree.png", nullptr),
        LAZY(split_column_icon, ":/rc/img/toolbar/split_column.png", nullptr),
        LAZY(move_left_column_icon, ":/rc/img/toolbar/move_left.png", nullptr),
        LAZY(move_right_column_icon, ":/rc/img/toolbar/move_right.png", nullptr),
        LAZY(one_hot_icon, ":/rc/img/toolbar/one_hot.png", nullptr),
        LAZY(categorical_map_icon, ":/rc/img/toolbar/categorical.png", nullptr),
        LAZY(missing_icon, ":/rc/img/toolbar/missing.png", nullptr),
        LAZY(convert_column_type_icon, ":/rc/img/toolbar/convert-type.png", nullptr),
        LAZY(copy_icon, ":/rc/img/toolbar/copy.png", nullptr),
        LAZY(paste_icon, ":/rc/img/toolbar/paste.png", nullptr),
        LAZY(delete_icon, ":/rc/img/toolbar/delete.png", nullptr),
        LAZY(reload_icon, ":/rc/img/toolbar/refresh.png", nullptr),
        LAZY(launch_icon, ":/rc/img/toolbar/launch.png", nullptr),
        LAZY(start_icon, ":/rc/img/toolbar/play.png", nullptr),
        LAZY(restart_icon, ":/rc/img/toolbar/restart.png", nullptr),
        LAZY(reset_icon, ":/rc/img/toolbar/reset.png", nullptr),
        LAZY(stop_icon, ":/rc/img/toolbar/stop.png", nullptr),
        LAZY(terminate_icon, ":/rc/img/toolbar/delete.png", nullptr),
        LAZY(node_log_icon, ":/rc/img/toolbar/activity_log.png", nullptr),
        LAZY(replicate_icon, ":/rc/img/toolbar/replicate.png", nullptr),
        LAZY(ssh_icon, ":/rc/img/toolbar/ssh.png", nullptr),
        LAZY(toggle_visible_column_icon, ":/rc/img/toolbar/hide_column.png", nullptr),
        LAZY(filter_column_icon, ":/rc/img/toolbar/filter.png", nullptr),
        LAZY(filter_to_show_icon, ":/rc/img/mini/filter_green.png", nullptr),
        LAZY(filter_to_remove_icon, ":/rc/img/mini/filter_red.png", nullptr),
        LAZY(sort_column_icon, ":/rc/img/toolbar/sort.png", nullptr),
        LAZY(sort_asc_icon, ":/rc/img/mini/sort_asc.png", nullptr),
        LAZY(sort_desc_icon, ":/rc/img/mini/sort_desc.png", nullptr),
        LAZY(change_value_icon, ":/rc/img/mini/pencil.png", nullptr),
        LAZY(undo_icon, ":/rc/img/mini/undo.png", nullptr),
        LAZY(redo_icon, ":/rc/img/mini/redo.png", nullptr),
        LAZY(profile_icon, ":/rc/img/toolbar/profile.png", nullptr),
        LAZY(quick_stats_icon, ":/rc/img/toolbar/bellcurve.png", nullptr),
        LAZY(quick_pivot_icon, ":/rc/img/toolbar/pivot-table.png", nullptr),
        LAZY(model_icon, ":/rc/img/toolbar/crystal-ball.png", nullptr),
        LAZY(predict_icon, ":/rc/img/toolbar/wizard.png", nullptr),
        LAZY(code_icon, ":/rc/img/logos/python_logo.png", nullptr),
        LAZY(export_code_icon, ":/rc/img/toolbar/python.png", nullptr),
        LAZY(xl_prep_icon, ":/rc/img/toolbar/excel.png", nullptr),
        LAZY(test_icon, ":/rc/img/toolbar/play.png", nullptr),
        LAZY(checked_icon, ":/rc/img/toolbar/checked.png", nullptr),
        LAZY(cancel_icon, ":/rc/img/toolbar/cancel.png", nullptr),
        LAZY(upload_icon, ":/rc/img/toolbar/upload.png", nullptr),
        LAZY(download_icon, ":/rc/img/toolbar/download.png", nullptr),
        LAZY(run_script_icon, ":/rc/img/toolbar/script.png", nullptr),
        LAZY(new_folder_icon, ":/rc/img/toolbar/new_folder.png", nullptr),
        LAZY(install_driver_icon, ":/rc/img/toolbar/install_driver.png", nullptr),
        LAZY(jupyter_icon, ":/rc/img/logos/jupyter_logo.png", nullptr),
        LAZY(mlflow_icon, ":/rc/img/toolbar/mlflow.png", nullptr),
        LAZY(airflow_icon, ":/rc/img/logos/airflow_logo.png", nullptr),
        LAZY(table_mini_icon, ":/rc/img/mini/table_black.png", ":/rc/img/mini/table_white.png"),
        LAZY(folder_mini_icon, ":/rc/img/mini/folder.png", nullptr),
        LAZY(notebook_mini_icon, ":/rc/img/mini/notebook.png", nullptr),
        LAZY(script_mini_icon, ":/rc/img/mini/script.png", nullptr),
        LAZY(python_mini_icon, ":/rc/img/mini/python.png", nullptr),
        LAZY(other_mini_icon, ":/rc/img/mini/other.png", nullptr),
        LAZY(browser_icon, ":/rc/img/browser.png", nullptr),
        LAZY(formula_math_icon, ":/rc/img/formula/calculator.png",
             ":/rc/img/formula/calculator_light.png"),
        LAZY(formula_text_icon, ":/rc/img/formula/text.png", ":/rc/img/formula/text_light.png"),
        LAZY(formula_statistics_icon, ":/rc/img/formula/statistics.png",
             ":/rc/img/formula/statistics_light.png"),
        LAZY(formula_datetime_icon, ":/rc/img/formula/calendar.png",
             ":/rc/img/formula/calendar_light.png"),
        LAZY(formula_logic_icon, ":/rc/img/formula/logical.png",
             ":/rc/img/formula/logical_light.png"),
        LAZY(formula_udf_icon, ":/rc/img/formula/udf.png", ":/rc/img/formula/udf_light.png"),
        LAZY(graph_plot_icon, ":/rc/img/graph/plot.png", nullptr),
        LAZY(graph_bar_icon, ":/rc/img/graph/bar.png", nullptr),
        LAZY(graph_barh_icon, ":/rc/img/graph/barh.png", nullptr),
        LAZY(graph_hist_icon, ":/rc/img/graph/histogram.png", nullptr),
        LAZY(graph_scatter_icon, ":/rc/img/graph/scatter.png", nullptr),
        LAZY(mini_check_icon, ":/rc/img/mini/check.png", ":/rc/img/mini/check_dark.png"),
        LAZY(mini_link_icon, ":/rc/img/mini/link.png", ":/rc/img/mini/link_dark.png"),
        LAZY(cloud_connect_icon, ":/rc/img/toolbar/cloud_connect.png", nullptr),
    };
    return icons;
}

#undef EAGER
#undef LAZY

// Maps the name carried by a test row back to its table entry by linear search, comparing text
// rather than pointers. An unknown name ends the program through qFatal, which is why no return
// follows the loop.
const IconCase& icon_case(const QByteArray& name)
{
    for (const auto& c : all_icons()) {
        if (name == c.name)
            return c;
    }
    qFatal("unknown icon %s", name.constData());
}

// One image registered in an icon, as QIcon's own serialisation reports it.
struct IconEntry {
    // The path the image was registered under, which the tests compare with the table to tell the
    // light image from the dark one.
    QString file;
    QSize size;
    uint mode = 0;
    uint state = 0;
    // False when the path is registered but no pixmap came with it, so a matching path alone does
    // not prove that the image loaded.
    bool has_pixels = false;
};

// QIcon has no public way to list its source files, so this writes the icon to a byte array and
// parses the result. Parsing depends on the layout that Qt's pixmap icon engine writes: engine
// name, entry count, then five fields for each entry.
QList<IconEntry> icon_entries(const QIcon& icon)
{
    QByteArray bytes;
    {
        // The writing stream lives in its own scope so that it is finished before the bytes are
        // read back.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << icon;
    }
    QDataStream in(bytes);
    QString engine;
    in >> engine;
    QList<IconEntry> entries;
    // An icon object that holds no images also ends here, so an empty list does not tell it from a
    // default-constructed QIcon; cacheKey() does, being zero only for the latter.
    if (engine.isEmpty())
        return entries; // a null icon
    // Another engine would write a different layout, and reading it as pixmap entries would yield
    // nonsense, so the run stops instead.
    if (engine != QLatin1String("QPixmapIconEngine"))
        qFatal("unexpected icon engine %s", qPrintable(engine));
    int count = 0;
    in >> count;
    for (int i = 0; i < count; ++i) {
        // All five fields must be read in exactly this order, even if a test ignores some, or the
        // next entry would start at the wrong byte.
        IconEntry e;
        QPixmap pixmap;
        in >> pixmap >> e.file >> e.size >> e.mode >> e.state;
        e.has_pixels = !pixmap.isNull();
        entries.append(e);
    }
    return entries;
}

// Falls back to the light path when dark mode is on but the entry has no dark image. In dark mode
// txt_icon gives abc_dark.png, while open_icon still gives open.png.
QString expected_image(const IconCase& c, bool dark_mode)
{
    return QString::fromLatin1(dark_mode && c.dark ? c.dark : c.light);
}

// Reads an icon through its accessor; the message of a failed read, if any.
QString read_error(const IconManager& icons, IconRead read)
{
    // Only std::logic_error counts as a failed read; another exception type passes through to the
    // caller. The returned icon is dropped, but a successful read still makes the provider build a
    // lazy icon.
    try {
        (icons.*read)();
    } catch (const std::logic_error& e) {
        return QString::fromUtf8(e.what());
    }
    // An empty string means that the read succeeded.
    return QString();
}

// Weighted sum of the stored channel values, without gamma correction. The weights add up to 1, so
// black gives 0, white gives 1 and pure green 0.7152.
double luminance(QRgb px)
{
    return (0.2126 * qRed(px) + 0.7152 * qGreen(px) + 0.0722 * qBlue(px)) / 255.0;
}

// Mean luminance of an image's pixels, weighted by their opacity.
double mean_luminance(const QImage& image)
{
    // This format keeps colour channels unscaled by alpha, so opacity enters the mean once, as the
    // weight below.
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    double weight = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QRgb px = img.pixel(x, y);
            // Transparent pixels add nothing whatever colour they store: one opaque white pixel
            // beside a fully transparent black one gives 255 / 255 = 1, not 0.5.
            sum += qAlpha(px) * luminance(px);
            weight += qAlpha(px);
        }
    }
    // A null or fully transparent image has no weight and yields 0 instead of a division by zero.
    return weight > 0 ? sum / weight : 0;
}

// Share of an icon's painted pixels that stand out from the background.
double visible_share(const QIcon& icon, const QColor& background, int size)
{
    // A new QImage has undefined contents, so it must be filled before the icon is blended over
    // it.
    QImage canvas(size, size, QImage::Format_ARGB32);
    canvas.fill(background);
    {
        // The painter is scoped so that painting has ended before the pixels are read.
        QPainter p(&canvas);
        icon.paint(&p, QRect(0, 0, size, size));
    }
    int visible = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QRgb px = canvas.pixel(x, y);
            const int dr = qRed(px) - background.red();
            const int dg = qGreen(px) - background.green();
            const int db = qBlue(px) - background.blue();
            // Compares squared distances in RGB space to avoid a root. A grey shift of 52 in each
            // channel gives 3 * 2704 = 8112, above 8100, and counts; a shift of 51 gives 7803 and
            // does not.
            if (dr * dr + dg * dg + db * db > 90 * 90)
                ++visible;
        }
    }
    // The divisor is the whole square, including pixels the icon left untouched, so a thin drawing
    // scores low even at full contrast.
    return double(visible) / (size * size);
}

// Keeps the bundle registered again when a test has taken it away.
struct BundleRestorer {
    // Runs on every way out of the scope, including the early return of a failed QVERIFY, so that
    // later tests do not run without their images.
    ~BundleRestorer() { lvx_init_resources(); }
};

} // namespace

// Qt Test runs the private slots in declaration order and calls a slot ending in _data first to
// fill the rows of its namesake. Apart from the first test, which uses the module's global
// instance, tests that need a provider create their own, so flags and cached icons do not leak
// between rows.
class TestIconStore : public QObject {
    Q_OBJECT

private slots:
    // Must run first: it checks the module's instance as loading left it.
    void global_instance_starts_without_icons();

    void bundle_holds_every_named_image_data();
    void bundle_holds_every_named_image();

    void reads_fail_before_first_reset_data();
    void reads_fail_before_first_reset();

    void icon_holds_its_theme_image_data();
    void icon_holds_its_theme_image();

    void same_icon_until_next_reset_data();
    void same_icon_until_next_reset();

    void theme_flag_reaches_only_icons_not_yet_built();
    void shared_images_make_distinct_icons();
    void missing_image_gives_an_empty_icon_without_error();

    void dark_theme_images_are_light_data();
    void dark_theme_images_are_light();
    void icons_stand_out_on_their_theme_background();
};

void TestIconStore::global_instance_starts_without_icons()
{
    // These three checks need the instance untouched: after a reset the reads would succeed and
    // the error messages would be empty.
    QVERIFY(icons_glbl.is_dark_mode);
    QVERIFY(read_error(icons_glbl, &IconManager::open_icon).contains("open_icon"));
    // The message for a lazy icon carries a leading underscore, unlike the one for the eager
    // open_icon above.
    QVERIFY(read_error(icons_glbl, &IconManager::join_icon).contains("_join_icon"));

    // The flag has to be set before the reset, because txt_icon is eager and picks its image
    // during that call.
    icons_glbl.is_dark_mode = false;
    icons_glbl.reset_icons();
    const QList<IconEntry> txt = icon_entries(icons_glbl.txt_icon());
    QCOMPARE(txt.size(), 1);
    QCOMPARE(txt.first().file, QStringLiteral(":/rc/img/mini/abc.png"));
    QVERIFY(txt.first().has_pixels);
    // Two reads with the same key show that the lazy icon was stored at the first read and not
    // built again.
    QCOMPARE(icons_glbl.join_icon().cacheKey(), icons_glbl.join_icon().cacheKey());
}

void TestIconStore::bundle_holds_every_named_image_data()
{
    QTest::addColumn<QString>("path");
    // ICON_STORE_TEST_DIR must be a string literal supplied by the build, since it is joined to
    // the file name at compile time.
    QFile list(QStringLiteral(ICON_STORE_TEST_DIR "/resource_paths.txt"));
    QVERIFY2(list.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(list.fileName()));
    int rows = 0;
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        // Blank lines and lines starting with # make no row and are not counted.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        QTest::newRow(qPrintable(line)) << line;
        ++rows;
    }
    // Guards against a shortened or partly read list, which would otherwise just run fewer rows
    // and pass. Adding or removing a path in the list means changing this number too.
    QCOMPARE(rows, 127);
}

void TestIconStore::bundle_holds_every_named_image()
{
    QFETCH(QString, path);
    // Loads straight from the resource path without an icon in between, so a failure here points
    // at the bundle and not at the provider.
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path + " is not an image of the bundle"));
    // The data platforms' logos carry their names: as wide as their buttons'
    // icons (130 x 40); every other image is square.
    static const QStringList wordmarks{":/rc/img/logos/pandas_logo.png", ":/rc/img/logos/dask_logo.png",
                                       ":/rc/img/logos/rapids_logo.png", ":/rc/img/logos/spark_logo.png"};
    if (wordmarks.contains(path))
        QCOMPARE(image.size(), QSize(130, 40));
    else
        QVERIFY(image.width() >= 16 && image.width() == image.height());
    // Not blank.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // Counts pixels that are more than half opaque. The check below asks for more of them than the
    // image is wide, so a 32 x 32 image needs at least 33 and a single one-pixel row is not
    // enough.
    int drawn = 0;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x)
            drawn += qAlpha(argb.pixel(x, y)) > 128 ? 1 : 0;
    }
    QVERIFY2(drawn > argb.width(), qPrintable(path + " is blank"));
}

void TestIconStore::reads_fail_before_first_reset_data()
{
    // A row carries only the name; the test finds the full entry again through icon_case.
    QTest::addColumn<QByteArray>("name");
    for (const auto& c : all_icons())
        QTest::newRow(c.name) << QByteArray(c.name);
}

void TestIconStore::reads_fail_before_first_reset()
{
    QFETCH(QByteArray, name);
    const IconCase& c = icon_case(name);
    // A fresh provider for each row, so no earlier reset or read can hide the failure being
    // tested.
    IconManager icons;
    QVERIFY(icons.is_dark_mode);

    // An eager icon is reported under its accessor's name and a lazy one with an underscore in
    // front: 'open_icon' but '_join_icon'.
    const QString expected_name = c.eager ? QString::fromLatin1(c.name)
                                          : QLatin1Char('_') + QString::fromLatin1(c.name);
    const QString error = read_error(icons, c.read);
    // The quotes are part of the match. Without them join_icon would also be found inside
    // _join_icon, and the two kinds could not be told apart.
    QVERIFY2(error.contains(QLatin1Char('\'') + expected_name + QLatin1Char('\'')),
             qPrintable(error));
    // A second attempt fails the same way: the failed read left nothing behind.
    QCOMPARE(read_error(icons, c.read), error);

    // The same provider recovers after one reset, so the earlier failures have no lasting effect.
    icons.reset_icons();
    QVERIFY(read_error(icons, c.read).isEmpty());
}

void TestIconStore::icon_holds_its_theme_image_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("dark_mode");
    // Entries with a single image get a dark row as well, which checks that the flag does not send
    // them looking for a dark file.
    for (const auto& c : all_icons()) {
        QTest::addRow("%s light", c.name) << QByteArray(c.name) << false;
        QTest::addRow("%s dark", c.name) << QByteArray(c.name) << true;
    }
}

void TestIconStore::icon_holds_its_theme_image()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, dark_mode);
    const IconCase& c = icon_case(name);

    IconManager icons;
    // Set before the reset so that eager icons see it; lazy icons see it at the read that follows.
    icons.is_dark_mode = dark_mode;
    icons.reset_icons();
    const QList<IconEntry> entries = icon_entries((icons.*c.read)());

    // Exactly one image is expected: a theme change replaces the icon's image and does not add a
    // second one beside it.
    QCOMPARE(entries.size(), 1);
    const IconEntry& e = entries.first();
    QCOMPARE(e.file, expected_image(c, dark_mode));
    // The image is registered only for the normal mode and the off state; QIcon derives the other
    // looks, such as disabled, from it.
    QCOMPARE(e.mode, uint(QIcon::Normal));
    QCOMPARE(e.state, uint(QIcon::Off));
    QVERIFY2(e.has_pixels, qPrintable(e.file + " has no pixels"));
}

void TestIconStore::same_icon_until_next_reset_data()
{
    // Called directly to reuse the same rows; the column and rows land in the table of the test
    // being prepared.
    reads_fail_before_first_reset_data();
}

void TestIconStore::same_icon_until_next_reset()
{
    QFETCH(QByteArray, name);
    const IconCase& c = icon_case(name);
    IconManager icons;
    icons.reset_icons();

    // A copied QIcon shares its data and keeps the cache key, so equal keys mean the same built
    // icon and a new key means a new one.
    const QIcon first = (icons.*c.read)();
    // A null icon has key 0, so without this check the comparisons below could pass on two null
    // icons.
    QVERIFY(first.cacheKey() != 0);
    QCOMPARE((icons.*c.read)().cacheKey(), first.cacheKey());
    // Overwriting the handed-out value leaves the provider's icon alone.
    (icons.*c.read)() = QIcon();
    // The accessor returns by value, so the assignment above only replaced a temporary.
    QCOMPARE((icons.*c.read)().cacheKey(), first.cacheKey());

    // A reset with an unchanged flag still builds a new icon...
    icons.reset_icons();
    const QIcon second = (icons.*c.read)();
    // Holding on to the first icon keeps its data alive, so the second one is a separate object
    // even though both show the same image.
    QVERIFY(second.cacheKey() != first.cacheKey());
    QCOMPARE((icons.*c.read)().cacheKey(), second.cacheKey());
    // ...while the icon taken before keeps its image.
    const QList<IconEntry> kept = icon_entries(first);
    QCOMPARE(kept.size(), 1);
    // The theme is dark here because the provider still has its default flag.
    QCOMPARE(kept.first().file, expected_image(c, true));
    QVERIFY(kept.first().has_pixels);
}

void TestIconStore::theme_flag_reaches_only_icons_not_yet_built()
{
    IconManager icons;
    icons.is_dark_mode = false;
    icons.reset_icons();
    // This first read builds the lazy icon with the light image; txt_icon already got its light
    // image in the reset.
    const QIcon check = icons.mini_check_icon();
    const QIcon txt = icons.txt_icon();

    icons.is_dark_mode = true;
    // Built icons keep the theme they were built for, eager and lazy alike.
    QCOMPARE(icons.mini_check_icon().cacheKey(), check.cacheKey());
    // The path is checked along with the key, to show that the image itself is still the light
    // one.
    QCOMPARE(icon_entries(icons.mini_check_icon()).first().file,
             QStringLiteral(":/rc/img/mini/check.png"));
    QCOMPARE(icons.txt_icon().cacheKey(), txt.cacheKey());
    QCOMPARE(icon_entries(icons.txt_icon()).first().file, QStringLiteral(":/rc/img/mini/abc.png"));
    // An icon first read now takes the new flag.
    QCOMPARE(icon_entries(icons.table_mini_icon()).first().file,
             QStringLiteral(":/rc/img/mini/table_white.png"));

    // The reset drops both kinds of icon, so the eager one is rebuilt dark at once and the lazy
    // one at the read below.
    icons.reset_icons();
    QCOMPARE(icon_entries(icons.mini_check_icon()).first().file,
             QStringLiteral(":/rc/img/mini/check_dark.png"));
    QCOMPARE(icon_entries(icons.txt_icon()).first().file,
             QStringLiteral(":/rc/img/mini/abc_dark.png"));
    // This is the first read of formula_logic_icon, which builds and stores it dark. The steps
    // after the flag changes back rely on that.
    QCOMPARE(icon_entries(icons.formula_logic_icon()).first().file,
             QStringLiteral(":/rc/img/formula/logical_light.png"));

    // Back to the light theme: the dark logic image stays cached until the next
    // reset, while an icon first read now is light.
    icons.is_dark_mode = false;
    QCOMPARE(icon_entries(icons.formula_logic_icon()).first().file,
             QStringLiteral(":/rc/img/formula/logical_light.png"));
    // table_mini_icon was read before the last reset but not since, so it is built anew and
    // follows the current flag.
    QCOMPARE(icon_entries(icons.table_mini_icon()).first().file,
             QStringLiteral(":/rc/img/mini/table_black.png"));
    icons.reset_icons();
    QCOMPARE(icon_entries(icons.formula_logic_icon()).first().file,
             QStringLiteral(":/rc/img/formula/logical.png"));
}

void TestIconStore::shared_images_make_distinct_icons()
{
    // In each pair the table gives both accessors the same image files. The last pair also crosses
    // the two kinds: bool_icon is eager and mini_check_icon lazy.
    const std::pair<IconRead, IconRead> pairs[] = {
        {&IconManager::delete_icon, &IconManager::terminate_icon},
        {&IconManager::activity_log_icon, &IconManager::node_log_icon},
        {&IconManager::start_icon, &IconManager::test_icon},
        {&IconManager::bool_icon, &IconManager::mini_check_icon},
    };
    IconManager icons;
    icons.reset_icons();
    for (const auto& [a, b] : pairs) {
        const QIcon first = (icons.*a)();
        const QIcon second = (icons.*b)();
        // Same file but different keys: each accessor has an icon of its own, so the provider does
        // not share icons by path.
        QCOMPARE(icon_entries(first).first().file, icon_entries(second).first().file);
        QVERIFY(first.cacheKey() != second.cacheKey());
    }
}

void TestIconStore::missing_image_gives_an_empty_icon_without_error()
{
    IconManager icons;
    // Declared outside the block so that the icons built without the bundle can still be examined
    // once it is back.
    QIcon open;
    QIcon join;
    {
        // Must exist before the bundle is removed, so that a failing check inside the block still
        // restores it.
        BundleRestorer restore;
        Q_CLEANUP_RESOURCE(resources_rc);
        // Confirms that the bundle is really gone; otherwise the empty icons below would prove
        // nothing.
        QVERIFY(QImage(":/rc/img/toolbar/open.png").isNull());

        // Both kinds have to be built while the images are away: open_icon in this reset,
        // join_icon at its read two lines down.
        icons.reset_icons();
        open = icons.open_icon();
        join = icons.join_icon();
        // Stored icons without an image: they draw nothing.
        QVERIFY(open.cacheKey() != 0 && join.cacheKey() != 0);
        // Together with the nonzero keys this shows icons that exist but hold no image, as opposed
        // to null icons or a thrown error.
        QVERIFY(icon_entries(open).isEmpty());
        QVERIFY(icon_entries(join).isEmpty());
        QVERIFY(join.pixmap(32).isNull());
        // The empty result is stored like any other, so a second read returns it instead of trying
        // to load again.
        QCOMPARE(icons.join_icon().cacheKey(), join.cacheKey());
    }
    // The block's end has run the restorer, so a still empty join_icon below can only come from
    // the stored icon.
    QVERIFY(!QImage(":/rc/img/toolbar/open.png").isNull());
    // No new attempt until the next reset, which then finds the images.
    QCOMPARE(icons.join_icon().cacheKey(), join.cacheKey());
    QVERIFY(icon_entries(icons.join_icon()).isEmpty());
    icons.reset_icons();
    QCOMPARE(icon_entries(icons.open_icon()).size(), 1);
    QCOMPARE(icon_entries(icons.join_icon()).size(), 1);
    QVERIFY(!icons.join_icon().pixmap(32).isNull());
    // The reset made a new icon and did not fill the old one, so a copy taken earlier stays empty.
    QVERIFY(icon_entries(open).isEmpty());
}

void TestIconStore::dark_theme_images_are_light_data()
{
    // The columns name the theme, not the colour: the image for the light theme is itself dark,
    // and the other way round.
    QTest::addColumn<QString>("light");
    QTest::addColumn<QString>("dark");
    for (const auto& c : all_icons()) {
        // Icons with one image for both themes are left out, as they have no pair to compare.
        if (c.dark)
            QTest::newRow(c.name) << QString::fromLatin1(c.light) << QString::fromLatin1(c.dark);
    }
}

void TestIconStore::dark_theme_images_are_light()
{
    QFETCH(QString, light);
    QFETCH(QString, dark);
    const double light_lum = mean_luminance(QImage(light));
    const double dark_lum = mean_luminance(QImage(dark));
    // For an opaque grey image the limits fall between 114 and 115 for the light theme (114 / 255
    // = 0.447) and between 178 and 179 for the dark one (179 / 255 = 0.702). The measured value
    // goes into the message to show how far off an image is.
    QVERIFY2(light_lum < 0.45, qPrintable(QString("%1: %2").arg(light).arg(light_lum)));
    QVERIFY2(dark_lum > 0.7, qPrintable(QString("%1: %2").arg(dark).arg(dark_lum)));
}

void TestIconStore::icons_stand_out_on_their_theme_background()
{
    // Every icon drawn at menu size on the window colour of its theme. The sheets
    // are kept in the test's home folder to be looked at.
    const struct {
        bool dark_mode;
        QColor background;
        const char* file;
    } themes[] = {
        {false, QColor("#eff0f1"), "icons_light.png"},
        {true, QColor("#31363b"), "icons_dark.png"},
    };
    const int cell = 48;
    const int icon_size = 32;
    const int columns = 10;
    // Rounds up so that a partly filled last row still gets its space: 100 icons need 10 rows, 101
    // need 11.
    const int rows = (all_icons().size() + columns - 1) / columns;
    // An environment variable that is set but empty still counts as set; the temporary folder is
    // used only when it is absent.
    const QString out_dir = qEnvironmentVariableIsSet("LUMIVOREX_HOME")
                                ? qEnvironmentVariable("LUMIVOREX_HOME")
                                : QDir::tempPath();
    QDir().mkpath(out_dir);

    for (const auto& theme : themes) {
        // A new provider for each theme, so no icon cached under the other flag ends up on this
        // sheet.
        IconManager icons;
        icons.is_dark_mode = theme.dark_mode;
        icons.reset_icons();
        QImage sheet(columns * cell, rows * cell, QImage::Format_ARGB32);
        sheet.fill(theme.background);
        QPainter painter(&sheet);
        // Faint icons are collected instead of failing at once, so one run names them all and the
        // sheet is complete.
        QStringList faint;
        for (int i = 0; i < all_icons().size(); ++i) {
            const IconCase& c = all_icons()[i];
            const QIcon icon = (icons.*c.read)();
            // Centres the icon in its cell with a margin of (48 - 32) / 2 = 8. Index 23 falls in
            // column 3 of row 2, so it is drawn at x = 3 * 48 + 8 = 152 and y = 2 * 48 + 8 = 104.
            icon.paint(&painter, QRect((i % columns) * cell + (cell - icon_size) / 2,
                                       (i / columns) * cell + (cell - icon_size) / 2, icon_size,
                                       icon_size));
            // Measured on a separate canvas of icon size, so neighbours and cell margins do not
            // affect the share.
            const double share = visible_share(icon, theme.background, icon_size);
            // At 32 x 32 there are 1024 pixels: 20 visible ones give 0.0195 and are reported, 21
            // give 0.0205 and pass.
            if (share < 0.02)
                faint << QStringLiteral("%1 (%2)").arg(c.name).arg(share, 0, 'f', 3);
        }
        // Painting must be finished before the image is saved.
        painter.end();
        // Saved ahead of the visibility check, so the sheet is there to look at when that check
        // fails.
        QVERIFY(sheet.save(out_dir + QLatin1Char('/') + QLatin1String(theme.file)));
        QVERIFY2(faint.isEmpty(), qPrintable(QString("hardly visible on %1: %2")
                                                 .arg(theme.background.name(), faint.join(", "))));
    }
}

// Pixmaps need a GUI application object, which this macro's main() creates before the slots run.
// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_MAIN(TestIconStore)
#include "test_icon_store.moc"
