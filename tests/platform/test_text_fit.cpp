// The fit rule of fixed-pixel windows: which texts do not fit, and how a row grows around them.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <vector>

#include "uikit/TextFit.h"

namespace {

struct Row {
    QWidget window;
    std::vector<QWidget*> controls;
    // Buttons (or an edit, for an empty text) at the given x, width and a common y.
    Row(std::vector<std::pair<int, int>> places, std::vector<const char*> texts) {
        for (size_t i = 0; i < places.size(); ++i) {
            QWidget* c = texts[i] ? static_cast<QWidget*>(new QPushButton(
                                        QString::fromUtf8(texts[i]), &window))
                                  : new QLineEdit(&window);
            c->setGeometry(places[i].first, 50, places[i].second, 22);
            controls.push_back(c);
        }
    }
    std::vector<std::pair<int, int>> Places() const {
        std::vector<std::pair<int, int>> out;
        for (QWidget* c : controls) out.push_back({c->x(), c->width()});
        return out;
    }
};

TEST(TextFit, MeasuresTheTextAgainstTheRoomOfEachKindOfControl) {
    QWidget window;
    auto* narrow = new QPushButton(QStringLiteral("摄像"), &window);
    narrow->setGeometry(0, 0, 12, 25);
    auto* wide = new QPushButton(QStringLiteral("摄像"), &window);
    wide->setGeometry(0, 0, 200, 25);
    auto* label = new QLabel(QStringLiteral("您还没有选择电影播放"), &window);
    label->setGeometry(0, 0, 20, 20);
    auto* check = new QCheckBox(QStringLiteral("自动登录"), &window);
    check->setGeometry(0, 0, 200, 20);
    auto* empty = new QPushButton(&window);

    ASSERT_TRUE(TextFit::Measure(narrow));
    EXPECT_FALSE(TextFit::Measure(narrow)->Fits());
    EXPECT_TRUE(TextFit::Measure(wide)->Fits());
    EXPECT_FALSE(TextFit::Measure(label)->Fits());
    EXPECT_TRUE(TextFit::Measure(check)->Fits());
    // The check box's room leaves out its indicator.
    EXPECT_LT(TextFit::Measure(check)->width, check->width());
    EXPECT_FALSE(TextFit::Measure(empty));
    EXPECT_FALSE(TextFit::Measure(&window));

    // Grown to WidthFor, the text fits; a control that fits keeps its width.
    narrow->resize(TextFit::WidthFor(narrow), narrow->height());
    EXPECT_TRUE(TextFit::Measure(narrow)->Fits());
    EXPECT_EQ(TextFit::WidthFor(wide), 200);
}

TEST(TextFit, RowsGrowKeepingOrderGapsAndTheirAnchor) {
    // Six equal buttons too narrow for their text, 2 apart, centred on x 250.
    std::vector<std::pair<int, int>> six;
    for (int i = 0; i < 6; ++i) six.push_back({100 + i * 27, 25});
    std::vector<const char*> texts = {"摄像", "文件", "播放", "停止", "下载", "放大"};
    for (TextFit::Anchor anchor :
         {TextFit::Anchor::Left, TextFit::Anchor::Centre, TextFit::Anchor::Right}) {
        Row row(six, texts);
        int left = 100, right = 100 + 5 * 27 + 25;
        TextFit::FitRow(row.controls, anchor);
        auto p = row.Places();
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(p[i].second, p[0].second) << "one width for the row";
            EXPECT_TRUE(TextFit::Measure(row.controls[i])->Fits());
            if (i > 0) EXPECT_EQ(p[i].first, p[i - 1].first + p[i - 1].second + 2) << "gap";
        }
        EXPECT_GT(p[0].second, 25);
        int newLeft = p[0].first, newRight = p.back().first + p.back().second;
        if (anchor == TextFit::Anchor::Left) EXPECT_EQ(newLeft, left);
        if (anchor == TextFit::Anchor::Right) EXPECT_EQ(newRight, right);
        if (anchor == TextFit::Anchor::Centre)
            EXPECT_LE(std::abs((newLeft + newRight) - (left + right)), 1);
    }

    // Mixed widths: only the tight one grows, an edit keeps its width, the rest move by it.
    Row mixed({{10, 60}, {70, 200}, {280, 20}, {350, 200}}, {"关键字：", nullptr, "搜索", "下载"});
    TextFit::FitRow(mixed.controls);
    auto p = mixed.Places();
    EXPECT_EQ(p[0], (std::pair{10, 60}));
    EXPECT_EQ(p[1], (std::pair{70, 200}));
    EXPECT_EQ(p[2].first, 280);
    EXPECT_GT(p[2].second, 20);
    EXPECT_EQ(p[3], (std::pair{280 + p[2].second + 50, 200}));
}

TEST(TextFit, AFixedWidthControlTakesItsNewWidth) {
    QWidget window;
    auto* b = new QPushButton(QStringLiteral("快捷回复"), &window);
    b->setFixedSize(20, 20);
    TextFit::FitRow({b});
    EXPECT_GT(b->width(), 20);
    EXPECT_EQ(b->minimumWidth(), b->maximumWidth());
    EXPECT_TRUE(TextFit::Measure(b)->Fits());
}

}  // namespace
