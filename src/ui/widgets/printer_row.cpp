/*
 * Lays out one printer as six cells whose widths come only from the shared column stretches. The
 * constructor builds every widget once. Each click emits a signal carrying either the printer's id
 * or the text to copy, and both are read from _data at click time, so they match the latest
 * setData. setData ignores data equal to what it already holds. apply sets each text, style and
 * visibility, touching a widget only when the new value differs.
 */
#include "ui/widgets/printer_row.h"

#include "ui/widgets/app_theme.h"
#include "ui/widgets/chip_button.h"
#include "ui/widgets/clickable_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A cell whose width comes from its column's stretch alone, so every row lines up.
QWidget* cell(QLayout* content) {
    // An Ignored horizontal policy gives the content's width no say, so the layout sizes the cell
    // by stretch alone and long texts cannot widen one row's column.
    auto* w = new QWidget;
    w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    w->setLayout(content);
    // The 6 px side margins match the heading titles in PrinterTable, so text lines up under each
    // title.
    content->setContentsMargins(6, 0, 6, 0);
    return w;
}

void setIfChanged(QLabel* label, const QString& text) {
    // An unchanged text is never set again, so repeated updates with the same data leave the label
    // alone.
    if (label->text() != text)
        label->setText(text);
}

void setStyleIfChanged(QWidget* widget, const QString& style) {
    // Setting a style sheet makes Qt restyle the widget, so an unchanged one is left as it is.
    if (widget->styleSheet() != style)
        widget->setStyleSheet(style);
}

} // namespace

QList<int> PrinterRow::columnStretches() {
    // The stretches total 100, so each one is roughly a percentage: the serial column gets about
    // 27% of the row's width and the unbind column about 7%.
    return {27, 19, 21, 11, 15, 7};
}

PrinterRow::PrinterRow(QWidget* parent) : QWidget(parent) {
    // Without WA_StyledBackground, a plain QWidget subclass does not paint the style sheet's
    // border.
    setAttribute(Qt::WA_StyledBackground);
    setObjectName(QStringLiteral("printerRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(0);
    // Indexes 0 to 5 follow the column order serial, model, status, registered, last online,
    // unbind, the same order PrinterTable uses for its titles.
    const QList<int> stretch = columnStretches();

    row->addWidget(buildSerialCell(), stretch[0]);
    row->addWidget(buildModelCell(), stretch[1]);

    auto* statusBox = new QVBoxLayout;
    _status = new ClickableLabel;
    _status->setWordWrap(true);
    connect(_status, &ClickableLabel::clicked, this, [this] {
        // value is the bare address, and shown adds "IP " in front for the copied note.
        emit copyRequested(_data.config.ipAddress, QStringLiteral("IP ") + _data.config.ipAddress);
    });
    statusBox->addWidget(_status);
    row->addWidget(cell(statusBox), stretch[2]);

    auto* registeredBox = new QVBoxLayout;
    // These labels are measured through the shared cache because many rows show the same few
    // texts.
    _registered = sharedPlainLabel(QString());
    registeredBox->addWidget(_registered);
    row->addWidget(cell(registeredBox), stretch[3]);

    auto* lastBox = new QVBoxLayout;
    _lastOnline = sharedPlainLabel(QString());
    _lastOnline->setWordWrap(true);
    lastBox->addWidget(_lastOnline);
    row->addWidget(cell(lastBox), stretch[4]);

    auto* unbindBox = new QHBoxLayout;
    _unbind = new QToolButton;
    _unbind->setText(QStringLiteral("\u2715"));
    _unbind->setToolTip(QStringLiteral("Unbind from Ostrel Cloud"));
    _unbind->setCursor(Qt::PointingHandCursor);
    _unbind->setStyleSheet(
        QStringLiteral("QToolButton { color: #E85D5D; background: transparent; border: none;"
                       " font-size: 15px; } QToolButton:hover { background: #2A2A2A; }"));
    // The id is read when the button is clicked, so it follows any later setData.
    connect(_unbind, &QToolButton::clicked, this, [this] { emit unbindRequested(_data.config.id); });
    unbindBox->addWidget(_unbind);
    unbindBox->addStretch(1);
    row->addWidget(cell(unbindBox), stretch[5]);
    // The selector keeps the bottom border on the row alone instead of on every child widget.
    setStyleSheet(QStringLiteral("QWidget#printerRow { border-bottom: 1px solid #2A2A2A; }"));
}

QWidget* PrinterRow::buildSerialCell() {
    auto* outer = new QHBoxLayout;
    outer->setSpacing(8);
    _dot = new QLabel(QStringLiteral("\u25CF"));
    // Top alignment keeps the dot level with the first serial line when more lines stack below it.
    _dot->setAlignment(Qt::AlignTop);
    outer->addWidget(_dot, 0, Qt::AlignTop);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    _serial = new ClickableLabel;
    _serial->setStyleSheet(QStringLiteral("font-weight: 600;"));
    connect(_serial, &ClickableLabel::clicked, this, [this] {
        // This copies the cloud serial when there is one, otherwise the raw LAN serial, not the
        // display form shown by shownLanSerial.
        const QString value = _data.cloudSerial().value_or(_data.config.lanSerial);
        emit copyRequested(value, value);
    });
    _lanSerial = new ClickableLabel;
    _lanSerial->setStyleSheet(QStringLiteral("color: #9A9A9A; font-size: 11px;"));
    connect(_lanSerial, &ClickableLabel::clicked, this,
            [this] { emit copyRequested(_data.config.lanSerial, _data.config.lanSerial); });
    _devMode =
        new ChipButton(QStringLiteral("Enable Dev Mode"), AppTheme::amber,
                       QStringLiteral("Developer Mode is off \u2014 this printer will refuse prints. Click "
                                      "for how to fix."));
    connect(_devMode, &QPushButton::clicked, this, [this] { emit devModeRequested(_data.config.id); });
    lines->addWidget(_serial);
    lines->addWidget(_lanSerial);
    lines->addWidget(_devMode, 0, Qt::AlignLeft);
    outer->addLayout(lines, 1);

    // The chips go under the serial lines, where the whole of each fits the column.
    _find = new ChipButton(QStringLiteral("Can't find it?"), AppTheme::amber,
                           QStringLiteral("Roredi can't find this printer on the network. Click for help."));
    _accessCode = new ChipButton(
        QStringLiteral("Update Access Code"), AppTheme::red,
        QStringLiteral("The printer rejected the saved access code. Click to enter the current one."));
    _reregister =
        new ChipButton(QStringLiteral("Re-register"), AppTheme::red,
                       QStringLiteral("Ostrel Cloud has this printer registered to another computer. "
                                      "Click to move it to this one."));
    // The camera chip gets no tooltip here; apply sets its colour and tooltip from the camera
    // health whenever it is shown.
    _camera = new ChipButton(QStringLiteral("Camera"), AppTheme::red, QString());
    connect(_find, &QPushButton::clicked, this, [this] { emit findRequested(_data.config.id); });
    connect(_accessCode, &QPushButton::clicked, this, [this] { emit accessCodeRequested(_data.config.id); });
    connect(_reregister, &QPushButton::clicked, this, [this] { emit reregisterRequested(_data.config.id); });
    connect(_camera, &QPushButton::clicked, this, [this] { emit cameraRequested(_data.config.id); });
    // The chips stack under the serial lines in this order, and apply decides which of them are
    // visible.
    for (ChipButton* chip : {_find, _accessCode, _reregister, _camera})
        lines->addWidget(chip, 0, Qt::AlignLeft);
    return cell(outer);
}

QWidget* PrinterRow::buildModelCell() {
    auto* box = new QVBoxLayout;
    box->setSpacing(2);
    _model = new ClickableLabel;
    _model->setWordWrap(true);
    // A click emits modelRequested with the id read at that moment.
    connect(_model, &ClickableLabel::clicked, this, [this] { emit modelRequested(_data.config.id); });
    _modelSubtitle = sharedPlainLabel(QString());
    _modelSubtitle->setStyleSheet(QStringLiteral("color: #9A9A9A; font-size: 11px;"));
    _modelSubtitle->setWordWrap(true);
    box->addWidget(_model);
    box->addWidget(_modelSubtitle);
    return cell(box);
}

void PrinterRow::setData(const PrinterRowData& data) {
    // _hasData makes the first call apply even when data equals a default-built PrinterRowData.
    if (_hasData && data == _data)
        return;
    _data = data;
    _hasData = true;
    apply();
}

void PrinterRow::apply() {
    const QColor colour = _data.statusColor();
    setStyleIfChanged(_dot, QStringLiteral("color: %1; font-size: 12px;").arg(colour.name()));

    const std::optional<QString> cloud = _data.cloudSerial();
    // The first line shows the cloud serial when it is non-empty, otherwise the LAN serial in its
    // display form.
    setIfChanged(_serial, cloud.value_or(_data.shownLanSerial()));
    // A second line appears only when a cloud serial exists and differs from the raw LAN serial.
    // For example, cloud "A" with LAN "B" shows both lines, while equal serials show one.
    const bool secondLine = cloud && *cloud != _data.config.lanSerial;
    setIfChanged(_lanSerial, secondLine ? _data.shownLanSerial() : QString());
    _lanSerial->setVisible(secondLine);
    _devMode->setVisible(_data.showsDevModeChip());

    _find->setVisible(_data.showsFindChip());
    _accessCode->setVisible(_data.runtime.accessCodeRejected);
    _reregister->setVisible(_data.runtime.cloudKeyRejected);
    const bool camera = _data.showsCameraChip();
    _camera->setVisible(camera);
    if (camera) {
        // showsCameraChip is true only when cameraHealth is set, so it holds a value here.
        const CameraHealth& health = *_data.runtime.cameraHealth;
        // A liveviewOff issue is shown in amber and every other shown kind in red.
        _camera->setColour(health.kind == CameraIssueKind::liveviewOff ? AppTheme::amber : AppTheme::red);
        _camera->setToolTip(health.summary + QStringLiteral(" \u2014 click for details"));
    }

    const bool hasModel = _data.config.model.has_value();
    // Without a model the label invites setting one, in a link colour. Both forms end with the
    // same trailing mark.
    setIfChanged(_model, (hasModel ? _data.config.displayModel() : QStringLiteral("Set model\u2026")) +
                             QStringLiteral("  \u270E"));
    setStyleIfChanged(_model, hasModel ? QString() : QStringLiteral("color: #4DA3FF; font-weight: 600;"));
    const std::optional<QString> subtitle = _data.config.modelSubtitle();
    setIfChanged(_modelSubtitle, subtitle.value_or(QString()));
    // The subtitle line collapses when the record has no subtitle.
    _modelSubtitle->setVisible(subtitle.has_value());

    const bool cloudError = _data.runtime.cloudError.has_value();
    setIfChanged(_status, _data.statusText());
    setStyleIfChanged(
        _status, cloudError ? QStringLiteral("text-decoration: underline; color: #E85D5D; font-size: 11px;")
                            : QStringLiteral("text-decoration: underline;"));
    const QString tip = QStringLiteral("Click to copy IP ") + _data.config.ipAddress;
    // The tooltip is compared first, like the texts, so it is not reset on every update.
    if (_status->toolTip() != tip)
        _status->setToolTip(tip);
    setIfChanged(_registered, _data.config.registered ? QStringLiteral("Yes") : QStringLiteral("No"));
    setIfChanged(_lastOnline, _data.lastOnlineText());
}
