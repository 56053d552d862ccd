// Writes the workbench's sample data set: sales with the customers and
// products they join on, a daily time series, and sensor readings with
// missing values. The same files on every run (a fixed pseudo-random
// sequence), so the archive only changes when this program does.
//
// Usage: gen_samples <output folder>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// xorshift64*: small, fast and the same everywhere.
class Rng {
public:
    explicit Rng(uint64_t seed) : state(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    int range(int lo, int hi) { return lo + int(next() % uint64_t(hi - lo + 1)); }
    double uniform() { return double(next() >> 11) / double(1ull << 53); }
    double normal(double mean, double sd)
    {
        const double u1 = std::max(uniform(), 1e-12);
        const double u2 = uniform();
        return mean + sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[size_t(next() % v.size())]; }

private:
    uint64_t state;
};

// Days since 1970-01-01 to "YYYY-MM-DD" (civil calendar).
std::string date_text(int64_t days)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", int(y), int(m), int(d));
    return buf;
}

std::string money(double v)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision(2) << v;
    return s.str();
}

std::string one_decimal(double v)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << v;
    return s.str();
}

std::ofstream open_out(const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "gen_samples: cannot write " << path << "\n";
        std::exit(1);
    }
    return out;
}

const int64_t DAY_2022_01_01 = 18993;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: gen_samples <output folder>\n";
        return 2;
    }
    const std::string dir = argv[1];
    Rng rng(20240611);

    const std::vector<std::string> first = {"Ana", "Ben", "Chloe", "David", "Elena", "Farid", "Grace", "Hugo",
                                            "Ines", "Jonas", "Keiko", "Liam", "Maya", "Noah", "Olga", "Pedro",
                                            "Quinn", "Rosa", "Sami", "Tara", "Uma", "Victor", "Wen", "Yara"};
    const std::vector<std::string> last = {"Alder", "Brook", "Castell", "Dunmore", "Ellison", "Fairbank",
                                           "Garrow", "Hollins", "Ivers", "Jarvis", "Kessler", "Lindqvist",
                                           "Marsh", "Norwood", "Okafor", "Prescott", "Quayle", "Rowan"};
    struct City {
        const char* city;
        const char* country;
        const char* region;
    };
    const std::vector<City> cities = {{"Lisbon", "Portugal", "Europe"},     {"Lyon", "France", "Europe"},
                                      {"Leipzig", "Germany", "Europe"},     {"Turin", "Italy", "Europe"},
                                      {"Austin", "United States", "Americas"}, {"Denver", "United States", "Americas"},
                                      {"Calgary", "Canada", "Americas"},    {"Recife", "Brazil", "Americas"},
                                      {"Osaka", "Japan", "Asia Pacific"},   {"Pune", "India", "Asia Pacific"},
                                      {"Perth", "Australia", "Asia Pacific"}, {"Busan", "South Korea", "Asia Pacific"}};
    const std::vector<std::string> segments = {"Consumer", "Small Business", "Enterprise"};

    const int customer_count = 2000;
    std::vector<int> customer_city(customer_count + 1);
    {
        std::ofstream out = open_out(dir + "/customers.csv");
        out << "customer_id,first_name,last_name,city,country,segment,signup_date\n";
        for (int id = 1; id <= customer_count; ++id) {
            const int c = rng.range(0, int(cities.size()) - 1);
            customer_city[size_t(id)] = c;
            out << id << ',' << rng.pick(first) << ',' << rng.pick(last) << ',' << cities[size_t(c)].city << ','
                << cities[size_t(c)].country << ',' << rng.pick(segments) << ','
                << date_text(DAY_2022_01_01 - 900 + rng.range(0, 1400)) << '\n';
        }
    }

    const std::vector<std::string> categories = {"Office", "Kitchen", "Garden", "Electronics", "Outdoor", "Toys"};
    const std::vector<std::string> adjectives = {"Compact", "Classic", "Deluxe", "Eco", "Pro", "Mini", "Smart",
                                                 "Rugged", "Travel", "Family"};
    const std::vector<std::vector<std::string>> nouns = {
        {"Stapler", "Desk Lamp", "Notebook", "Chair Mat", "Organizer"},
        {"Kettle", "Knife Set", "Blender", "Pan", "Scale"},
        {"Hose", "Planter", "Shears", "Seed Kit", "Lantern"},
        {"Headphones", "Charger", "Webcam", "Speaker", "Keyboard"},
        {"Tent", "Backpack", "Bottle", "Cooler", "Hammock"},
        {"Puzzle", "Kite", "Robot", "Blocks", "Board Game"}};
    const int product_count = 1200;
    std::vector<double> list_price(product_count + 1);
    {
        std::ofstream out = open_out(dir + "/products.csv");
        out << "product_id,product_name,category,unit_cost,list_price\n";
        for (int id = 1; id <= product_count; ++id) {
            const int cat = rng.range(0, int(categories.size()) - 1);
            const double cost = std::round(rng.uniform() * 180.0 * 100.0 + 250.0) / 100.0;
            const double price = std::round(cost * (1.25 + rng.uniform() * 0.9) * 100.0) / 100.0;
            list_price[size_t(id)] = price;
            out << 'P' << std::setw(5) << std::setfill('0') << id << std::setfill(' ') << ','
                << rng.pick(adjectives) << ' ' << rng.pick(nouns[size_t(cat)]) << ',' << categories[size_t(cat)]
                << ',' << money(cost) << ',' << money(price) << '\n';
        }
    }

    {
        std::ofstream out = open_out(dir + "/sales.csv");
        out << "order_id,order_date,customer_id,product_id,quantity,unit_price,discount,region\n";
        const std::vector<double> discounts = {0.0, 0.0, 0.0, 0.05, 0.1, 0.15};
        for (int i = 1; i <= 5000; ++i) {
            const int customer = rng.range(1, customer_count);
            const int product = rng.range(1, product_count);
            out << 100000 + i << ',' << date_text(DAY_2022_01_01 + rng.range(0, 729)) << ',' << customer << ",P"
                << std::setw(5) << std::setfill('0') << product << std::setfill(' ') << ',' << rng.range(1, 12)
                << ',' << money(list_price[size_t(product)]) << ',' << money(rng.pick(discounts)) << ','
                << cities[size_t(customer_city[size_t(customer)])].region << '\n';
        }
    }

    {
        std::ofstream out = open_out(dir + "/daily_weather.csv");
        out << "date,station,temp_min_c,temp_max_c,precipitation_mm\n";
        const std::vector<std::pair<std::string, double>> stations = {
            {"North Ridge", 4.0}, {"Harbour", 11.0}, {"Valley Farm", 8.0}};
        for (int day = 0; day < 1000; ++day) {
            for (const auto& [name, base] : stations) {
                const double season = 9.0 * std::sin(6.283185307179586 * (day - 100) / 365.25);
                const double t_min = base + season + rng.normal(0.0, 2.0);
                const double t_max = t_min + 5.0 + rng.uniform() * 7.0;
                const double rain = rng.uniform() < 0.62 ? 0.0 : std::round(rng.uniform() * rng.uniform() * 300.0) / 10.0;
                out << date_text(DAY_2022_01_01 + day) << ',' << name << ',' << one_decimal(t_min) << ','
                    << one_decimal(t_max) << ',' << one_decimal(rain) << '\n';
            }
        }
    }

    {
        std::ofstream out = open_out(dir + "/sensor_readings_missing.csv");
        out << "reading_time,sensor,temperature_c,humidity_pct,battery_pct,status\n";
        const std::vector<std::string> sensors = {"S-01", "S-02", "S-03", "S-04", "S-05", "S-06"};
        const std::vector<std::string> statuses = {"ok", "ok", "ok", "ok", "warning", "error"};
        for (int i = 0; i < 3000; ++i) {
            const int minutes = i * 15;
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%s %02d:%02d:00",
                          date_text(DAY_2022_01_01 + 180 + minutes / 1440).c_str(), (minutes / 60) % 24,
                          minutes % 60);
            out << stamp << ',' << sensors[size_t(i) % sensors.size()] << ',';
            if (rng.uniform() >= 0.08)
                out << one_decimal(rng.normal(21.0, 3.0));
            out << ',';
            if (rng.uniform() >= 0.12)
                out << rng.range(25, 90);
            out << ',';
            if (rng.uniform() >= 0.05)
                out << rng.range(5, 100);
            out << ',';
            if (rng.uniform() >= 0.1)
                out << rng.pick(statuses);
            out << '\n';
        }
    }
    return 0;
}
