// The queue window "Cola de correo": the spool files with their state, refreshed
// while it is shown, with "Retry now" and "Delete". One window, created on first
// use; UI thread.
#pragma once
#include "app/QueueModel.h"
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QTableView;

namespace qp {

// Shows the queue window, creating it on first use, and brings it to the front.
// The entry for the main menu and the tray menu; nextAttempt reads the delivery's
// retry schedule (files it names are shown as deferred).
void ShowQueueWindow(QueueModel::NextAttemptReader nextAttempt = {});

class QueueWindow final : public QWidget {
    Q_OBJECT
public:
    explicit QueueWindow(QueueModel::NextAttemptReader nextAttempt = {}, QWidget *parent = nullptr);
    // Captions, column titles and buttons in the current language.
    void applyTexts();
    QueueModel &model() { return m_model; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void retrySelected();
    void deleteSelected();
    void updateButtons();
    // The state column holds its widest text, a deferral with a full date included.
    void fitStateColumn();
    QList<int> selectedRows() const;
    // Says why a file was left as it was; true when the action went ahead.
    bool reportOutcome(int number, int outcome);

    QueueModel m_model;
    QTableView *m_table;
    QPushButton *m_retry;
    QPushButton *m_delete;
    QTimer m_timer;
};

} // namespace qp
