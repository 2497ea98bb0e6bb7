/*
 * Places a container's children from a list of equality constraints. constrainEqualTo fixes a
 * width or height on the view itself; other constraints go to the container's NXAutoLayout, which
 * of() finds or makes. addConstraint takes the named children in as items and stores the
 * constraint. When Qt sets the geometry, setGeometry turns widgets into item numbers, has
 * solveLayout work out the frames and applies them rounded to whole pixels.
 */
#include "gui/qt/NXAutoLayout.h"

#include <QWidgetItem>
#include <algorithm>
#include <cmath>

#include "common/core/Logging.h"

namespace nexalis::gui::qt {
namespace {

constexpr int kLogChannel = 0;

// Halves round away from zero: 10.5 gives 11 and -10.5 gives -11.
int rounded(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

NXLayoutConstraint NXLayoutConstraint::constrain(LayoutAttribute attribute, QWidget* first, LayoutAttribute attribute2,
                                                 QWidget* second, double constant) {
  // The arguments name the attribute before its widget, while the fields hold the widget first, so
  // each pair is swapped here.
  return NXLayoutConstraint{first, attribute, second, attribute2, constant};
}

NXLayoutConstraint NXLayoutConstraint::constrain(LayoutAttribute attribute, QWidget* first, LayoutAttribute attribute2,
                                                 QWidget* second) {
  return constrain(attribute, first, attribute2, second, 0);
}

NXLayoutConstraint NXLayoutConstraint::constrain(LayoutAttribute attribute, QWidget* view, double constant) {
  // The null second widget is what setGeometry looks at to treat the constraint as a plain
  // constant.
  return NXLayoutConstraint{view, attribute, nullptr, LayoutAttribute::notAnAttribute, constant};
}

// Passing the container to QLayout installs this as its layout, so the container owns it and of()
// finds it again.
NXAutoLayout::NXAutoLayout(QWidget* container) : QLayout(container) { setContentsMargins(0, 0, 0, 0); }

NXAutoLayout::~NXAutoLayout() {
  // QLayout leaves its items to the subclass. Deleting a widget's item does not delete the widget,
  // which belongs to the container.
  for (QLayoutItem* item : items_) delete item;
}

NXAutoLayout* NXAutoLayout::of(QWidget* container) {
  if (!container) return nullptr;
  if (auto* existing = dynamic_cast<NXAutoLayout*>(container->layout())) return existing;
  if (container->layout()) {
    // A widget can have one layout, so the existing one stays and callers get null.
    NX_LOGGER(kLogChannel);
    logger.Error("Constraints on a container laid out otherwise (%s)", container->metaObject()->className());
    return nullptr;
  }
  return new NXAutoLayout(container);
}

void NXAutoLayout::adopt(QWidget* widget) {
  // The container may be named in a constraint but is not an item of its own layout. A widget with
  // another parent is not added either, and setGeometry then skips the constraints that name it.
  if (!widget || widget == parentWidget() || widget->parentWidget() != parentWidget()) return;
  const bool present = std::any_of(items_.begin(), items_.end(), [widget](QLayoutItem* item) {
    return item->widget() == widget;
  });
  if (!present) addWidget(widget);
}

void NXAutoLayout::addConstraint(const NXLayoutConstraint& constraint) {
  adopt(constraint.firstItem);
  adopt(constraint.secondItem);
  constraints_.push_back(constraint);
  invalidate();
}

void NXAutoLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* NXAutoLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* NXAutoLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  // The caller now owns the item. Constraints that name its widget stay stored but are skipped
  // while it has no number.
  return item;
}

int NXAutoLayout::count() const { return static_cast<int>(items_.size()); }

QSize NXAutoLayout::sizeHint() const {
  QSize size(0, 0);
  // Width and height are maximised separately and constraints are not counted: hints of 100x20 and
  // 60x50 give 100x50.
  for (QLayoutItem* item : items_) size = size.expandedTo(item->sizeHint());
  return size;
}

void NXAutoLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  std::vector<LayoutSize> natural;
  for (QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    natural.push_back(LayoutSize{static_cast<double>(hint.width()), static_cast<double>(hint.height())});
  }
  // Numbers the widgets for the solver: the container is 0 and items_[i] is i + 1, so the first
  // child is 1. A widget outside the layout gets no number.
  const auto indexOf = [this](const QWidget* widget) -> std::optional<int> {
    if (!widget) return std::nullopt;
    if (widget == parentWidget()) return 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i]->widget() == widget) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
  };
  std::vector<LayoutConstraint> constraints;
  for (const NXLayoutConstraint& constraint : constraints_) {
    const std::optional<int> first = indexOf(constraint.firstItem);
    if (!first) continue;
    if (!constraint.secondItem) {
      constraints.push_back(LayoutConstraint::constrain(constraint.firstAttribute, *first, constraint.constant));
      continue;
    }
    const std::optional<int> second = indexOf(constraint.secondItem);
    if (!second) continue;
    constraints.push_back(LayoutConstraint::constrain(constraint.firstAttribute, *first, constraint.secondAttribute,
                                                      *second, constraint.constant));
  }
  const std::vector<LayoutFrame> frames = solveLayout(
      LayoutSize{static_cast<double>(rect.width()), static_cast<double>(rect.height())}, natural, constraints);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Frames follow the order of items_, without the container, and start from its top left
    // corner, so the origin of rect is added: x 10 in a rect at 5 lands at 15.
    const LayoutFrame& frame = frames[i];
    items_[i]->setGeometry(QRect(rect.x() + rounded(frame.x), rect.y() + rounded(frame.y), rounded(frame.width),
                                 rounded(frame.height)));
  }
}

void constrainEqualTo(QWidget* view, LayoutAttribute attribute, double constant) {
  if (!view) return;
  // A size belongs to the view itself; edges and centres to its container.
  if (attribute == LayoutAttribute::width) {
    // Qt keeps an item's size hint within the widget's minimum and maximum, so the fixed size
    // reaches the solver as the natural size.
    view->setFixedWidth(rounded(constant));
    return;
  }
  if (attribute == LayoutAttribute::height) {
    view->setFixedHeight(rounded(constant));
    return;
  }
  // A view without a parent, or in a container with another kind of layout, gets null here and the
  // constraint is dropped.
  if (NXAutoLayout* layout = NXAutoLayout::of(view->parentWidget())) {
    layout->addConstraint(NXLayoutConstraint::constrain(attribute, view, constant));
  }
}

void constrainEqualToSuperviews(QWidget* view, LayoutAttribute attribute, LayoutAttribute superviewAttribute,
                                double constant) {
  if (!view) return;
  if (NXAutoLayout* layout = NXAutoLayout::of(view->parentWidget())) {
    // A width or height given here does become a constraint, so it follows the container's size
    // instead of being fixed.
    layout->addConstraint(
        NXLayoutConstraint::constrain(attribute, view, superviewAttribute, view->parentWidget(), constant));
  }
}

}  // namespace nexalis::gui::qt
