// The two mail kinds of the knowledge service's classification: correspondence between people
// and mail sent by a process (notifications, newsletters, receipts).
export function kindLabel(kind) {
  if (kind === 'human') return 'Menschen-Mail';
  if (kind === 'process') return 'Prozess-Mail';
  return '';
}
