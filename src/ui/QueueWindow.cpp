// The queue window.
#include "ui/QueueWindow.h"
#include "i18n/Translate.h"
#include "queue/QueueActivity.h"
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

namespace qp {

// The static QPointer keeps a single window across calls. WA_DeleteOnClose deletes it when it is
// closed, which nulls the pointer, so the next call builds a fresh window with the reader passed
// at that time. A reader passed while a window already exists is not used.
void ShowQueueWindow(QueueModel::NextAttemptReader nextAttempt)
{
    static QPointer<QueueWindow> window;
    if (!window) {
        window = new QueueWindow(std::move(nextAttempt));
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    // Texts are applied again on every call before the window comes forward. showNormal also
    // restores a minimized window, so raise and activateWindow act on a visible window.
    window->applyTexts();
    window->showNormal();
    window->raise();
    window->activateWindow();
}

// The model takes over the reader. The table only selects whole rows, allows several at once and
// never edits, so selectedRows always gets complete rows.
QueueWindow::QueueWindow(QueueModel::NextAttemptReader nextAttempt, QWidget *parent)
    : QWidget(parent, Qt::Window), m_model(std::move(nextAttempt))
{
    m_table = new QTableView(this);
    m_table->setModel(&m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setHighlightSections(false);
    // Row height is the font's line height plus 8 pixels, so rows stay legible at any font size.
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 8);

    m_retry = new QPushButton(this);
    m_delete = new QPushButton(this);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_retry);
    buttons->addWidget(m_delete);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addLayout(buttons);

    connect(m_retry, &QPushButton::clicked, this, &QueueWindow::retrySelected);
    connect(m_delete, &QPushButton::clicked, this, &QueueWindow::deleteSelected);
    // The buttons follow both the selection and the model's data. A row that stays selected can
    // still turn to Delivering or back without any change of selection.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &QueueWindow::updateButtons);
    connect(&m_model, &QAbstractItemModel::dataChanged, this, &QueueWindow::updateButtons);
    // The model is polled every 2000 ms, but only while the window is shown: showEvent starts the
    // timer and hideEvent stops it.
    m_timer.setInterval(2000);
    connect(&m_timer, &QTimer::timeout, this, &QueueWindow::refresh);

    resize(1060, 320);
    applyTexts();
    updateButtons();
}

void QueueWindow::applyTexts()
{
    setWindowTitle(QStringLiteral("quickPost: ") + Text(texts::Queue001));
    m_retry->setText(Text(texts::Queue014));
    m_delete->setText(Text(texts::Queue015));
    // The model must be retranslated before fitStateColumn runs, because the column's width is
    // measured on the translated state texts.
    m_model.retranslate();
    fitStateColumn();
}

void QueueWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        applyTexts();
}

// Builds sample entries for each state, plus the column title, and measures the widest. The
// Deferred sample is given a date on another day so that its text includes both date and time, the
// longest form.
void QueueWindow::fitStateColumn()
{
    QueueEntry sample;
    QStringList texts;
    for (const auto state : {QueueEntry::State::Waiting, QueueEntry::State::Delivering, QueueEntry::State::Stuck}) {
        sample.state = state;
        texts << QueueModel::StateText(sample);
    }
    sample.state = QueueEntry::State::Deferred;
    sample.nextAttempt = QDateTime(QDate(2000, 12, 28), QTime(23, 58));  // another day: date and time
    texts << QueueModel::StateText(sample) << m_model.headerData(QueueModel::State, Qt::Horizontal).toString();
    int width = 0;
    for (const QString &text : std::as_const(texts))
        width = std::max(width, m_table->fontMetrics().horizontalAdvance(text));
    // The cell's margins and the header's sort indicator room.
    width += 4 * m_table->style()->pixelMetric(QStyle::PM_HeaderMargin) + 8;
    // The column only ever widens, so a wider width set by resizeColumnsToContents or by the user
    // is kept.
    m_table->setColumnWidth(QueueModel::State, std::max(m_table->columnWidth(QueueModel::State), width));
}

void QueueWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Refreshing first lets resizeColumnsToContents measure the current rows. fitStateColumn runs
    // last because that resize may have narrowed the state column to the states present at that
    // moment.
    refresh();
    m_table->resizeColumnsToContents();
    // Long address lists stay readable in the tooltip; the failure text takes the rest.
    for (const int column : {int(QueueModel::Sender), int(QueueModel::Recipients)})
        m_table->setColumnWidth(column, std::min(m_table->columnWidth(column), 200));
    // Ages grow while the window is open.
    const int ageWidth = m_table->fontMetrics().horizontalAdvance(QStringLiteral("00 h 00 min")) + 12;
    m_table->setColumnWidth(QueueModel::Age, std::max(m_table->columnWidth(QueueModel::Age), ageWidth));
    fitStateColumn();
    m_timer.start();
}

void QueueWindow::hideEvent(QHideEvent *event)
{
    // Stopping the timer first means no refresh runs against a hidden window.
    m_timer.stop();
    QWidget::hideEvent(event);
}

void QueueWindow::refresh()
{
    m_model.refresh();
    updateButtons();
}

QList<int> QueueWindow::selectedRows() const
{
    QList<int> rows;
    for (const QModelIndex &index : m_table->selectionModel()->selectedRows())
        rows << index.row();
    // Ascending order, so actions handle files in table order whatever order the rows were
    // selected in.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void QueueWindow::updateButtons()
{
    // True when at least one selected row is not Delivering. For example, one Delivering row and
    // one Waiting row enable both buttons. An empty selection disables them.
    bool idle = false;
    for (const int row : selectedRows())
        idle = idle || m_model.entry(row).state != QueueEntry::State::Delivering;
    m_retry->setEnabled(idle);
    m_delete->setEnabled(idle);
}

bool QueueWindow::reportOutcome(int number, int outcome)
{
    // Done passes silently. Busy reports the file's number; any other outcome names the file, so
    // number 42 gives "42.dat". Both of these show a box and return false, which ends the caller's
    // loop.
    if (outcome == int(QueueAction::Done))
        return true;
    const QString text = outcome == int(QueueAction::Busy)
        ? Format(texts::Queue017, {QString::number(number)})
        : Format(texts::Queue018, {QString::number(number) + QStringLiteral(".dat")});
    QMessageBox::information(this, Text(texts::Dialogs002), text);
    return false;
}

void QueueWindow::retrySelected()
{
    // The entries are copied before any action. The message boxes run a nested loop in which the
    // timer can refresh the model and move rows, and the copies keep the list fixed.
    QList<QueueEntry> entries;
    for (const int row : selectedRows())
        entries << m_model.entry(row);
    for (const QueueEntry &entry : std::as_const(entries))
        if (!reportOutcome(entry.number, int(RetryNow(entry))))
            break;
    refresh();
}

void QueueWindow::deleteSelected()
{
    QList<QueueEntry> entries;
    for (const int row : selectedRows())
        entries << m_model.entry(row);
    for (const QueueEntry &entry : std::as_const(entries)) {
        // Asks once per file. Answering keep only skips that file, while a removal that fails
        // stops the remaining ones.
        const QString question = Format(texts::Queue016, {QString::number(entry.number),
                                                          entry.recipients.join(QStringLiteral(", "))});
        // The buttons in the program's language; Esc and the default answer keep the file.
        QMessageBox box(QMessageBox::Question, Text(texts::Dialogs002), question, QMessageBox::NoButton, this);
        QPushButton *remove = box.addButton(Text(texts::Queue015), QMessageBox::DestructiveRole);
        QPushButton *keep = box.addButton(Text(texts::Buttons002), QMessageBox::RejectRole);
        box.setDefaultButton(keep);
        box.setEscapeButton(keep);
        box.exec();
        // Anything other than the remove button, including Esc or closing the box, leaves the file
        // in place.
        if (box.clickedButton() != remove)
            continue;
        if (!reportOutcome(entry.number, int(RemoveIdleSpoolFile(entry.number))))
            break;
    }
    refresh();
}

} // namespace qp
