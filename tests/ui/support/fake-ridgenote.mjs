// The knowledge-service commands (rn_status, rn_configure, rn_start, rn_action, rn_summaries) for
// the fake command side, answered the way the program answers them: settings checked and kept,
// one job per message with the job view the screens read, and the list's summaries by folder and
// source id. The test moves a job on with `advance`; a job is found by the message's stable id.
//
//   const rn = new FakeRidgenote().install(native);   // also answers ai_preferences
//   rn.configure({ classifyMail: false });             // settings as if saved before
//   rn.advance(stableId, { analysis: { status: 'completed', result: {...} }, mailKind: {...} });
import { createHash } from 'node:crypto';

const copy = (value) => structuredClone(value);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

export const mailKey = `rn_mail_${'a'.repeat(48)}${'0'.repeat(15)}1`;

export const completedResult = (overrides = {}) => ({
  categoryId: 'support',
  categoryReason: 'Es geht um ein technisches Problem.',
  summary: 'Der Drucker im Büro druckt nicht mehr.',
  replyDraft: 'Hallo,\n\nwir kümmern uns darum.\n\nViele Grüße\n[Ihr Name]',
  priority: 'low',
  contextUsed: [],
  ...overrides,
});

export class FakeRidgenote {
  constructor() {
    this.config = null;
    this.jobs = new Map();
    this.suppressed = new Set();
    this.knowledgeExportAllowed = true;
    this.customerMail = { mailboxes: 1, mailboxError: null, sources: 2, stored: 3, error: null };
    this.counter = 0;
  }

  install(native) {
    this.native = native;
    const commands = {
      rn_status: (args) => this.status(args),
      rn_configure: (args) => this.save(args),
      rn_start: (args) => this.start(args),
      rn_action: (args) => this.action(args),
      rn_summaries: (args) => this.summaries(args),
      ai_preferences: () => ({ enabled: !native.profile?.data?.ai_disabled, managed: false, managedExamples: [], openai: false, ridgeNote: this.config !== null }),
    };
    for (const [name, handler] of Object.entries(commands)) native.overrides.set(name, handler);
    return this;
  }

  configure(settings = {}) {
    this.config = {
      apiKey: mailKey,
      knowledgeStorage: false,
      customerMailSync: false,
      automaticSummaries: true,
      classifyMail: true,
      model: '',
      replyStyle: 'neutral',
      useKnowledge: false,
      categories: [
        { id: 'sales', name: 'Vertrieb', description: '' },
        { id: 'support', name: 'Support', description: '' },
      ],
      fallbackCategoryId: null,
      ...settings,
    };
    return this;
  }

  settingsView() {
    if (!this.config) return { configured: false };
    const { apiKey, ...rest } = this.config;
    return { ...copy(rest), configured: true };
  }

  status(args) {
    const reply = { ...this.settingsView(), customerMail: copy(this.customerMail), knowledgeExportAllowed: this.knowledgeExportAllowed };
    if (typeof args?.messageId !== 'string') return reply;
    const job = this.jobs.get(args.messageId) ?? null;
    return {
      ...reply,
      job: job ? this.view(job) : null,
      excludeFromKnowledge: job?.excludeFromKnowledge === true,
      automaticSuppressed: this.suppressed.has(args.messageId),
    };
  }

  save({ config, masterPassword }) {
    if (!isObject(config)) throw 'Ungültiges Feld: config';
    const key = config.apiKey === '' ? this.config?.apiKey : config.apiKey;
    if (!key) throw 'Bitte den Mail-API-Key eingeben.';
    if (!/^rn_mail_[0-9a-f]{64}$/.test(key)) {
      throw 'Bitte einen Ridgenote-Mail-API-Key (rn_mail_…) eintragen, keinen persönlichen Verwaltungs-Token.';
    }
    const categories = Array.isArray(config.categories) ? config.categories : [];
    if (categories.length < 1 || categories.length > 100) throw 'Bitte 1 bis 100 Kategorien einrichten.';
    const ids = new Set();
    for (const category of categories) {
      if (!category.id?.trim() || !category.name?.trim() || ids.has(category.id)) throw 'Kategorien brauchen einen Namen und eine eindeutige, nicht leere ID.';
      ids.add(category.id);
    }
    if (!['neutral', 'friendly', 'formal'].includes(config.replyStyle)) throw 'Ungültige Tonlage.';
    this.masterPassword = masterPassword;
    this.config = { ...copy(config), apiKey: key };
    return null;
  }

  view(job) {
    return copy({
      jobKey: job.jobKey,
      analysis: job.analysis,
      mailKind: job.mailKind,
      categoryIds: job.categoryIds,
      retryAfter: job.retryAfter,
      excludeFromKnowledge: job.excludeFromKnowledge,
      ...(job.error === undefined ? {} : { error: job.error }),
    });
  }

  start({ accountId, message }) {
    if (!this.config) throw 'Bitte Ridgenote einrichten.';
    if (message.automatic && this.suppressed.has(message.stableId)) return { suppressed: true };
    const existing = this.jobs.get(message.stableId);
    if (existing) return this.view(existing);
    this.counter += 1;
    const analysisId = `ma_${createHash('sha256').update(String(this.counter)).digest('hex').slice(0, 32)}`;
    const job = {
      jobKey: createHash('sha256').update(`${accountId}\n${message.stableId}`).digest('hex'),
      accountId,
      message: copy(message),
      analysis: { analysisId, status: 'queued', result: null, feedback: null, knowledge: null },
      mailKind: this.config.classifyMail ? { status: 'queued', kind: null, reason: null, corrected: false, error: null } : null,
      categoryIds: this.config.categories.map((category) => category.id),
      retryAfter: 2,
      // As the program does: an automatic start stays out only while the key may not store
      // knowledge, any other start also when the user asked.
      excludeFromKnowledge: !this.knowledgeExportAllowed || (!message.automatic && message.excludeFromKnowledge === true),
    };
    this.jobs.set(message.stableId, job);
    return this.view(job);
  }

  // Moves the job of a message on: { analysis, mailKind, retryAfter } merged into it.
  advance(stableId, { analysis, mailKind, ...rest } = {}) {
    const job = this.jobs.get(stableId);
    if (!job) throw new Error(`no job for ${stableId}`);
    if (analysis) job.analysis = { ...job.analysis, ...analysis };
    if (mailKind !== undefined) job.mailKind = mailKind === null ? null : { ...(job.mailKind ?? {}), ...mailKind };
    Object.assign(job, rest);
    return job;
  }

  // A job stored before the page opened.
  preset(stableId, message, state = {}) {
    const saved = this.config;
    if (!saved) this.configure();
    this.start({ accountId: message.accountId, message: { ...message, stableId } });
    this.advance(stableId, state);
    return this.jobs.get(stableId);
  }

  byKey(jobKey) {
    for (const job of this.jobs.values()) if (job.jobKey === jobKey) return job;
    throw 'Der Ridgenote-Auftrag wurde nicht gefunden.';
  }

  action({ jobKey, operation, payload }) {
    const job = this.byKey(jobKey);
    switch (operation) {
      case 'poll':
        break;
      case 'retry':
        if (job.analysis.status !== 'failed') throw 'Nur fehlgeschlagene Analysen können wiederholt werden.';
        job.analysis = { ...job.analysis, status: 'queued' };
        break;
      case 'delete':
        this.jobs.delete(job.message.stableId);
        return { deleted: true };
      case 'feedback':
        job.analysis = { ...job.analysis, feedback: { ...(job.analysis.feedback ?? {}), ...copy(payload) } };
        break;
      case 'knowledge':
        job.analysis = { ...job.analysis, knowledge: { path: 'mail/drucker.md', mode: payload.mode, version: '7' } };
        break;
      case 'classify':
        job.classified = copy(payload);
        job.mailKind = { status: 'queued', kind: null, reason: null, corrected: false, error: null };
        break;
      case 'kind_retry':
        job.mailKind = { ...job.mailKind, status: 'queued', error: null };
        break;
      case 'kind_feedback':
        job.mailKind = { ...job.mailKind, kind: payload.categoryId, corrected: true };
        break;
      default:
        throw 'Unbekannte Ridgenote-Aktion.';
    }
    return this.view(job);
  }

  summaries({ accountId, folder, ids }) {
    if (!Array.isArray(ids) || ids.length > 100) throw 'Zu viele Nachrichten für die Zusammenfassungsansicht.';
    const messages = {};
    for (const job of this.jobs.values()) {
      if (job.accountId !== accountId || job.message.sourceFolder !== folder || !ids.includes(job.message.sourceId)) continue;
      messages[job.message.sourceId] = {
        summary: job.analysis.status === 'completed' ? job.analysis.result?.summary ?? '' : '',
        status: job.analysis.status,
        mailKind: job.mailKind ? { kind: job.mailKind.kind, status: job.mailKind.status, corrected: job.mailKind.corrected === true } : null,
        suppressed: this.suppressed.has(job.message.stableId),
      };
    }
    return { configured: this.config !== null, messages };
  }
}
