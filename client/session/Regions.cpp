/*
 * Maps between the province and city names shown to the user and the 1-based numeric codes stored
 * in a profile. One static table holds each province with its cities, and a code is simply a
 * position in it, so the lookups are index arithmetic one way and a linear search the other. Code
 * 0 means nothing chosen; an unknown code gives an empty name or list and an unknown name gives 0,
 * so callers need no range check of their own. The choice lists put a placeholder at row 0, which
 * keeps combo rows and codes equal.
 */
#include "client/session/Regions.h"

namespace {

struct ProvinceRow {
    std::string name;
    std::vector<std::string> cities;
};

// In list order: the position is the code.
const std::vector<ProvinceRow>& Table() {
    // Built on the first call and then kept until the program ends, so references into it can be
    // handed out freely. Inserting, removing or reordering a province or a city shifts the codes
    // behind it, and profiles stored with the old codes would then show other names.
    static const std::vector<ProvinceRow> rows = {
        {"北京", {"北京"}},
        {"上海", {"上海"}},
        {"天津", {"天津"}},
        {"重庆", {"重庆"}},
        {"河北",
         {"石家庄", "唐山", "秦皇岛", "邯郸", "邢台", "保定", "张家口", "承德", "沧州", "廊坊",
          "衡水"}},
        {"山西",
         {"太原", "大同", "阳泉", "长治", "晋城", "朔州", "晋中", "运城", "祁州", "临汾", "吕梁"}},
        {"内蒙古",
         {"呼和浩特", "包头", "乌海", "赤峰", "通辽", "鄂尔多斯", "呼伦贝尔", "乌兰察布盟",
          "锡林郭勒盟", "巴彦淖尔盟", "阿拉善盟", "兴安盟"}},
        {"辽宁",
         {"沈阳", "大连", "鞍山", "抚顺", "本溪", "丹东", "锦州", "葫芦岛", "营口", "盘锦", "阜新",
          "辽阳", "铁岭", "朝阳"}},
        {"吉林", {"长春", "四平", "辽源", "通化", "白山", "松原", "白城", "延边朝鲜族自治州"}},
        {"黑龙江",
         {"哈尔滨", "齐齐哈尔", "鹤岗", "双鸭山", "鸡西", "大庆", "伊春", "牡丹江", "佳木斯",
          "七台河", "黑江", "绥化", "大兴安岭"}},
        {"江苏",
         {"南京", "无锡", "徐州", "常州", "苏州", "南通", "连云港", "淮安", "盐城", "扬州", "镇江",
          "泰州", "宿迁"}},
        {"浙江",
         {"杭州", "宁波", "温州", "嘉兴", "湖州", "绍兴", "金华", "衢州", "舟山", "台州", "丽水"}},
        {"安徽",
         {"合肥", "芜湖", "蚌埠", "淮南", "马鞍山", "淮北", "铜陵", "安庆", "黄山", "滁州", "阜阳",
          "宿州", "巢湖", "六安", "毫州", "池州", "宣城"}},
        {"福建", {"福州", "厦门", "莆田", "三明", "泉州", "漳州", "南平", "龙岩", "宁德"}},
        {"江西",
         {"南昌", "景德镇", "萍乡", "新余", "九江", "鹰潭", "赣州", "吉安", "宜春", "抚州",
          "上饶"}},
        {"山东",
         {"济南", "青岛", "淄博", "枣庄", "东营", "潍坊", "烟台", "威海", "济宁", "泰安", "日照",
          "莱芜", "德州", "临沂", "聊城", "滨州", "荷泽"}},
        {"河南",
         {"郑州", "开封", "洛阳", "平顶山", "焦作", "鹤壁", "新乡", "安阳", "濮阳", "许昌", "漯河",
          "三门峡", "南阳", "商丘", "信阳", "周口", "驻马店", "济源"}},
        {"湖北",
         {"武汉", "黄石", "襄樊", "十堰", "荆州", "宜昌", "荆门", "鄂州", "孝感", "黄冈", "咸宁",
          "随州", "仙桃", "天门", "潜江", "神农架", "恩施土家族苗族自治州"}},
        {"湖南",
         {"长沙", "株洲", "湘潭", "衡阳", "邵阳", "岳阳", "常德", "张家界", "益阳", "彬州", "怀化",
          "娄底", "湘西土家族苗族自治州"}},
        {"广东",
         {"广州", "深圳", "珠海", "汕头", "韶关", "佛山", "江门", "湛江", "茂名", "肇庆", "惠州",
          "梅州", "汕尾", "河源", "阳江", "清远", "东莞", "中山", "潮州", "揭阳", "云浮"}},
        {"广西",
         {"南宁", "柳州", "桂林", "梧州", "北海", "防城港", "钦州", "贵港", "玉林", "百色", "贺州",
          "河池", "来宾", "崇左"}},
        {"海南",
         {"海口", "三亚", "五指山", "琼海", "儋州", "文昌", "万宁", "东方", "澄迈", "定安", "屯昌",
          "临高", "白沙黎族自治县", "江黎族自治县", "乐东黎族自治县", "陵水黎族自治县",
          "保亭黎族苗族自治县", "琼中黎族苗族自治县"}},
        {"四川",
         {"成都",
          "自贡",
          "攀枝花",
          "泸州",
          "德阳",
          "绵阳",
          "广原",
          "遂宁",
          "内江",
          "乐山",
          "南充",
          "宜宾",
          "广安",
          "达州",
          "眉山",
          "雅安",
          "巴中",
          "资阳",
          "阿坝藏族羌族自治州",
          "甘孜藏族自治州",
          "凉山黎族自治州"}},
        {"贵州",
         {"贵阳", "六盘水", "遵义", "安顺", "铜仁", "毕节", "黔西南布依族苗族自治州",
          "黔东南苗族侗族自治州", "黔南布依族苗族自治州"}},
        {"云南",
         {"昆明", "曲靖", "玉溪", "保山", "昭通", "丽江", "思茅", "临沧", "文山壮族苗族自治州",
          "红河哈尼族黎族自治州", "西双版纳傣族自治州", "楚雄黎族自治州", "大理白族自治州",
          "德宏傣族景颇族自治州", "怒江傈族自治州", "迪庆藏族自治州"}},
        {"西藏", {"拉萨", "那曲", "昌都", "山南", "日喀则", "阿里", "林芝"}},
        {"陕西", {"西安", "铜川", "宝鸡", "咸阳", "渭南", "延安", "汉中", "榆林", "安康", "商洛"}},
        {"甘肃",
         {"兰州", "金昌", "白银", "天水", "嘉峪关", "武威", "张掖", "平凉", "酒泉", "庆阳", "定西",
          "陇南", "临夏回族自治州", "甘南藏族自治州"}},
        {"青海",
         {"西宁", "海东", "海北藏族自治州", "黄南藏族自治州", "海南藏族自治州", "果洛藏族自治州",
          "玉树藏族自治州", "海西蒙古族藏族自治州"}},
        {"宁夏", {"银川", "石嘴山", "吴忠", "固原"}},
        {"新疆",
         {"乌鲁木齐", "克拉玛依", "石河子", "阿拉尔", "图木舒克", "五家渠", "吐鲁", "哈密", "和田",
          "阿克苏", "喀什", "克孜苏柯尔克孜自治州", "巴音郭楞蒙古自治州", "昌吉回族自治州",
          "博尔塔拉蒙古自治州", "伊犁哈萨克自治州"}},
        {"香港", {"香港"}},
        {"澳门", {"澳门"}},
        {"台湾", {"台北",   "高雄",   "基隆",   "台中",   "台南",   "新竹",   "嘉义",   "台北县",
                  "宜兰县", "新竹县", "桃源县", "苗栗县", "台中县", "彰化县", "南投县", "嘉义县",
                  "云林县", "台南县", "高雄县", "屏东县", "台东县", "花莲县", "彭湖县"}},
        {"国外", {"美国",   "日本",   "英国",   "法国",     "德国", "加拿大", "澳大利亚", "俄罗斯",
                  "新西兰", "意大利", "韩国",   "比利时",   "瑞士", "新加坡", "墨西哥",   "荷兰",
                  "巴西",   "印度",   "爱尔兰", "马来西亚", "丹麦", "南非",   "西班牙",   "其他"}},
    };
    return rows;
}

// Guards the unchecked vector index used below: 1 to 35 pass, while 0, negative values and 36 are
// refused.
bool ValidProvince(int province) {
    return province >= 1 && province <= static_cast<int>(Table().size());
}

}  // namespace

const std::vector<std::string>& Provinces() {
    // The names are copied out of the table once, so that later calls can return a reference to
    // the same vector.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& row : Table()) v.push_back(row.name);
        return v;
    }();
    return names;
}

const std::vector<std::string>& Cities(int province) {
    // The function returns a reference, so the empty answer needs an object that outlives the
    // call.
    static const std::vector<std::string> none;
    // Code 20 reads index 19, the row of 广东. The range test comes first because operator[] does
    // not check its index.
    return ValidProvince(province) ? Table()[province - 1].cities : none;
}

int ProvinceCount() { return static_cast<int>(Table().size()); }

int CityCount(int province) { return static_cast<int>(Cities(province).size()); }

// Adds up the list sizes of the table rows on each call, so the total follows any change to the
// table.
int CityTotal() {
    int total = 0;
    for (const auto& row : Table()) total += static_cast<int>(row.cities.size());
    return total;
}

std::string ProvinceName(int province) {
    return ValidProvince(province) ? Table()[province - 1].name : std::string();
}

// An unknown province yields the empty list, and then no city number passes the range test. For
// example, (20, 2) gives 深圳, while (20, 22) gives an empty string because 广东 has 21 cities.
std::string CityName(int province, int city) {
    const auto& cities = Cities(province);
    return city >= 1 && city <= static_cast<int>(cities.size()) ? cities[city - 1] : std::string();
}

// Compares the whole UTF-8 text, so a shortened or GBK name is not found. 上海 matches at index 1
// and gives code 2; the placeholder 请选择 is not in the table and gives 0, the same as its combo
// row.
int ProvinceCode(const std::string& name) {
    const auto& names = Provinces();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i) + 1;
    return 0;
}

// Searches only the given province, since city codes start again at 1 in each one. With an unknown
// province the list is empty, the loop does not run and the result is 0.
int CityCode(int province, const std::string& name) {
    const auto& cities = Cities(province);
    for (size_t i = 0; i < cities.size(); ++i)
        if (cities[i] == name) return static_cast<int>(i) + 1;
    return 0;
}

std::vector<std::string> ProvinceChoices() {
    std::vector<std::string> v{kRegionNoChoice};
    // Both iterators must come from the same vector, which holds because Provinces() returns a
    // reference to one static object and not a fresh copy.
    v.insert(v.end(), Provinces().begin(), Provinces().end());
    return v;
}

// For province 0 or an unknown one the result is the placeholder alone, so row 0 exists whatever
// the province.
std::vector<std::string> CityChoices(int province) {
    std::vector<std::string> v{kRegionNoChoice};
    v.insert(v.end(), Cities(province).begin(), Cities(province).end());
    return v;
}
