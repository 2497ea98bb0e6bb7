// Layout by equality constraints: a container's children placed by their
// edges, sizes and centres relative to the container, to each other or to
// constants, and the shortcuts that make and add such constraints.
#pragma once

#include <QLayout>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include "gui/app/LayoutConstraints.h"

namespace nexalis::gui::qt {

// A constraint between widgets: first.attribute = second.attribute2 +
// constant, or first.attribute = constant without a second widget.
struct NXLayoutConstraint {
  QPointer<QWidget> firstItem;
  LayoutAttribute firstAttribute = LayoutAttribute::notAnAttribute;
  QPointer<QWidget> secondItem;
  LayoutAttribute secondAttribute = LayoutAttribute::notAnAttribute;
  double constant = 0;

  static NXLayoutConstraint constrain(LayoutAttribute attribute, QWidget* first, LayoutAttribute attribute2,
                                      QWidget* second, double constant);
  static NXLayoutConstraint constrain(LayoutAttribute attribute, QWidget* first, LayoutAttribute attribute2,
                                      QWidget* second);
  static NXLayoutConstraint constrain(LayoutAttribute attribute, QWidget* view, double constant);
};

// The layout of a container whose children are placed by constraints.
// Children that no constraint names keep their natural size at the top left.
class NXAutoLayout : public QLayout {
 public:
  explicit NXAutoLayout(QWidget* container);
  ~NXAutoLayout() override;

  // The container's constraint layout, made when it has no layout; none when
  // it has a layout of another kind.
  static NXAutoLayout* of(QWidget* container);

  // Adds a constraint; a widget it names that is a child of the container
  // and not yet in the layout is added.
  void addConstraint(const NXLayoutConstraint& constraint);
  const std::vector<NXLayoutConstraint>& constraints() const { return constraints_; }

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  void adopt(QWidget* widget);

  std::vector<QLayoutItem*> items_;
  std::vector<NXLayoutConstraint> constraints_;
};

// The view's attribute equals the constant: a width or height fixes that
// size of the view; an edge or centre is a constraint of its container.
void constrainEqualTo(QWidget* view, LayoutAttribute attribute, double constant);
// The view's attribute equals its container's attribute plus the constant.
void constrainEqualToSuperviews(QWidget* view, LayoutAttribute attribute, LayoutAttribute superviewAttribute,
                                double constant = 0);

}  // namespace nexalis::gui::qt
