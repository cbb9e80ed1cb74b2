// What a user picks of a page's media before it is downloaded: video with audio or audio alone,
// the formats and the subtitle languages; the add dialog and the browser prompt hold one each.
import type { MetaChoice } from './selection';

export class MediaChoices {
  audioOnly = $state(false);
  videoFormatId = $state<string | undefined>();
  audioFormatId = $state<string | undefined>();
  showAdvanced = $state(false);
  subtitlesOpen = $state(false);
  subtitleLangs = $state<string[]>([]);
  subtitlesResolved = $state(false);

  /** Back to nothing picked, for the next page. */
  reset(): void {
    this.audioOnly = false;
    this.videoFormatId = undefined;
    this.audioFormatId = undefined;
    this.showAdvanced = false;
    this.subtitlesOpen = false;
    this.subtitleLangs = [];
    this.subtitlesResolved = false;
  }

  /** What was picked, as the task's meta is made from it. */
  picked(): MetaChoice {
    const { audioOnly, videoFormatId, audioFormatId, subtitleLangs, subtitlesResolved } = this;
    return { audioOnly, videoFormatId, audioFormatId, subtitleLangs, subtitlesResolved };
  }

  /** Whether a list is open that Enter should not pass by. */
  get choosing(): boolean {
    return this.showAdvanced || this.subtitlesOpen;
  }
}
